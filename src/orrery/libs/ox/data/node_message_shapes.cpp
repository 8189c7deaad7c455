/*
 * Turns protobuf descriptors into WireShape tables: for each field its number, wire type and a
 * kind that tells a walk over the raw bytes how to treat it. A lookup goes from a named function
 * through shapeOf, which remembers the result per message type, to one process-wide registry that
 * builds a shape and those of its nested messages on first request. One mutex guards the
 * registry's map, and shapes point at each other by address, so an entry must never be removed or
 * replaced. Marker paths come from a hand-kept table, as descriptors do not hold them.
 */
#include "data/node_message_shapes.h"

#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wire_format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace orrery::data::shapes {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using WireFormat = google::protobuf::internal::WireFormat;

// Where the entries of each message type that the bound may cut take its marker (see
// WireShape::marks), by the type's full name: its name or first text, as the records show it.
const std::map<std::string, std::vector<WireShape::Path>>& marks()
{
    // Keys must equal the descriptor's full name exactly; a type with no match gets no marks from
    // here. A path lists field numbers from the outside in: {1, 1} is field 1 of the message in
    // field 1.
    static const std::map<std::string, std::vector<WireShape::Path>> table{
        // vorn.protobuf
        {"vorn.protobuf.VornPHP.VornArrayElement", {{1}}},
        {"vorn.protobuf.VornPHP.StackTraceFrame", {{1}}},
        {"vorn.protobuf.Kite.Function", {{1}}},
        {"vorn.protobuf.Kite.StorageEntry", {{1}}},
        {"vorn.protobuf.Kite.Storage", {{2}}},
        {"vorn.protobuf.Kite.SqlConnection", {{3}}},
        {"vorn.protobuf.Kite.SqlQuery", {{1}}},
        {"vorn.protobuf.Kite.Error", {{4}}},
        {"vorn.protobuf.Monitor.Event", {{1}}},
        // orrery.rpc
        {"orrery.rpc.php.v1.VornArrayElement", {{2}}},
        {"orrery.rpc.php.v1.StackTraceFrame", {{1, 1}}},
        {"orrery.rpc.php.v1.NotifyRequest", {{5, 1, 1}, {5, 2, 3}}},
        {"orrery.rpc.kite.v1.Function", {{1}}},
        {"orrery.rpc.kite.v1.StorageEntry", {{1}}},
        {"orrery.rpc.kite.v1.SqlConnection", {{3}}},
        {"orrery.rpc.kite.v1.SqlQuery", {{1}}},
        {"orrery.rpc.kite.v1.NotifyRequest", {{4, 2}}},
        {"orrery.rpc.monitor.v1.NotifyRequest", {{1}}},
    };
    return table;
}

// Whether a message of `type` holds numbers only, at any depth (a message that may hold itself
// does not).
bool numbersOnly(const Descriptor& type, std::set<const Descriptor*>& seen)
{
    // The set holds the types on the path from the root down to this one, so a failed insert means
    // that the type contains itself.
    if (!seen.insert(&type).second)
        return false;
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        switch (field.type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_GROUP:
            return false;
        case FieldDescriptor::TYPE_MESSAGE:
            // A repeated message counts as not numbers only, even when its entries hold nothing
            // but numbers, while a repeated plain number passes through the default case.
            if (field.is_repeated() || !numbersOnly(*field.message_type(), seen))
                return false;
            break;
        default:
            break;
        }
    }
    // Taken off the path again, so that a type used by two sibling fields is not mistaken for one
    // that holds itself. The false returns need no such step, as they end the whole search.
    seen.erase(&type);
    return true;
}

class Registry {
public:
    const WireShape& of(const Descriptor& type)
    {
        // The mutex is not recursive: build must call itself for nested types, as going through
        // of() would lock it a second time.
        std::lock_guard lock(m_lock);
        return build(type);
    }

private:
    // Under m_lock. A shape is listed before its fields are filled, so that a type that holds
    // itself (a value that holds an array of values) points to its own shape.
    const WireShape& build(const Descriptor& type)
    {
        auto it = m_shapes.find(&type);
        if (it != m_shapes.end())
            return *it->second;
        // The shape lives on the heap, so this reference and the pointers held by other shapes
        // stay good when nested builds make the map rehash.
        WireShape& shape = *m_shapes.emplace(&type, std::make_unique<WireShape>()).first->second;
        for (int i = 0; i < type.field_count(); ++i) {
            const FieldDescriptor& field = *type.field(i);
            WireShape::Field f;
            f.number = uint32_t(field.number());
            // Taken from the declared type alone: a repeated int32 gives varint here even where
            // its values arrive packed in one length-delimited field.
            f.wire = int(WireFormat::WireTypeForFieldType(field.type()));
            switch (field.type()) {
            case FieldDescriptor::TYPE_STRING:
            case FieldDescriptor::TYPE_BYTES:
                f.kind = field.is_repeated() ? WireShape::TextEntries : WireShape::Text;
                break;
            case FieldDescriptor::TYPE_MESSAGE: {
                std::set<const Descriptor*> seen;
                if (field.is_repeated())
                    f.kind = WireShape::Entries;
                else if (numbersOnly(*field.message_type(), seen))
                    f.kind = WireShape::Numbers;
                else
                    f.kind = WireShape::Child;
                // May return a shape whose fields are still being filled, when the types form a
                // cycle. Only its address is used here, and the lock is held until the outermost
                // build is done.
                f.shape = &build(*field.message_type());
                break;
            }
            case FieldDescriptor::TYPE_GROUP:
                // Read whole by the walk (none of the node messages has one).
                f.kind = WireShape::Scalar;
                break;
            default:
                f.kind = field.is_repeated() ? WireShape::Scalars : WireShape::Scalar;
                break;
            }
            shape.fields.push_back(f);
        }
        // Must come after the last field is added, as it works on the finished list.
        shape.index();
        const auto mark = marks().find(type.full_name());
        if (mark != marks().end())
            shape.marks = mark->second;
        return shape;
    }

    std::mutex m_lock;
    // Keyed by the descriptor's address, so a descriptor passed in must live as long as the
    // registry, as those of generated messages do.
    std::unordered_map<const Descriptor*, std::unique_ptr<WireShape>> m_shapes;
};

Registry& registry()
{
    static Registry r;
    return r;
}

template <class Message> const WireShape& shapeOf()
{
    // One static per message type: the registry's lock is taken on the first call only, later
    // calls return the stored reference.
    static const WireShape& shape = of(*Message::descriptor());
    return shape;
}

} // namespace

const WireShape& of(const Descriptor& type)
{
    return registry().of(type);
}

const WireShape& legacyFunctions() { return shapeOf<vorn::protobuf::Kite::Functions>(); }
const WireShape& legacyStorage() { return shapeOf<vorn::protobuf::Kite::Storage>(); }
const WireShape& legacySqlConnections() { return shapeOf<vorn::protobuf::Kite::SqlConnections>(); }
const WireShape& legacySqlTransactions() { return shapeOf<vorn::protobuf::Kite::SqlTransactions>(); }
const WireShape& legacySqlQueries() { return shapeOf<vorn::protobuf::Kite::SqlQueries>(); }
const WireShape& legacyError() { return shapeOf<vorn::protobuf::Kite::Error>(); }
const WireShape& legacyMonitorEvent() { return shapeOf<vorn::protobuf::Monitor::Event>(); }

const WireShape& legacyRequestStart() { return shapeOf<vorn::protobuf::VornPHP::RInitData>(); }
const WireShape& legacyRequestEnd() { return shapeOf<vorn::protobuf::VornPHP::RShutdownData>(); }
const WireShape& legacyHeaders() { return shapeOf<vorn::protobuf::Kite::RequestHeaders>(); }
const WireShape& legacySuperglobals() { return shapeOf<vorn::protobuf::Kite::Superglobals>(); }
// Monitor has its own Superglobals message, so this is not the shape of legacySuperglobals, whose
// variables can carry an old value as well.
const WireShape& legacyServerVariables() { return shapeOf<vorn::protobuf::Monitor::Superglobals>(); }
const WireShape& legacyBody() { return shapeOf<vorn::protobuf::Kite::ResponseBody>(); }
const WireShape& phpNotification() { return shapeOf<orrery::rpc::php::v1::NotifyRequest>(); }

const WireShape& kiteNotification() { return shapeOf<orrery::rpc::kite::v1::NotifyRequest>(); }
const WireShape& monitorNotification() { return shapeOf<orrery::rpc::monitor::v1::NotifyRequest>(); }

const WireShape& phpErrorNotification()
{
    // The start and end data are decoded under the bound apart (BoundedDecoder): kept as they are.
    static const WireShape shape = [] {
        // A copy, so that phpNotification keeps walking the start and end data. Only the top level
        // is copied: the nested shapes are still the registry's own and must not be changed
        // through it.
        WireShape s = phpNotification();
        for (WireShape::Field& f : s.fields) {
            if (f.number == orrery::rpc::php::v1::NotifyRequest::kRinitFieldNumber ||
                f.number == orrery::rpc::php::v1::NotifyRequest::kRshutdownFieldNumber)
                f.kind = WireShape::Skipped;
        }
        // Indexed again because the copy brought along an index made before the kinds changed.
        s.index();
        return s;
    }();
    return shape;
}

} // namespace orrery::data::shapes
