/*
 * Decodes the user storage of a request from two protobuf families. One template reads both, since
 * their storage messages have the same accessors, and each constructor only settles the request
 * id.
 */
#include "data/kite_storage.h"

#include "data/proto_util.h"
#include "orrery/kite.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::kite::detail {

using namespace orrery::data::internal;

namespace {

template <class Msg>
void readEntries(const Msg& msg, QString& name_space, QList<StorageEntry>& entries)
{
    name_space = utf8(msg.name_space());
    entries.reserve(msg.entry_size());
    for (const auto& e : msg.entry()) {
        StorageEntry entry;
        entry.key = utf8(e.key());
        entry.data.reserve(e.data_size());
        // The texts are kept as bytes and are not parsed here, so invalid JSON passes through
        // unnoticed.
        for (const auto& d : e.data())
            entry.data.append(bytes(d));
        entries.append(std::move(entry));
    }
}

} // namespace

Storage::Storage(const vorn::protobuf::Kite::Storage& msg, php::RequestId id) : request_id(id)
{
    readEntries(msg, name_space, entries);
}

Storage::Storage(const orrery::rpc::kite::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? php::RequestId(msg.request_id()) : php::RequestId())
{
    // Without storage the name space and entries stay empty.
    if (msg.has_storage())
        readEntries(msg.storage(), name_space, entries);
}

} // namespace orrery::data::kite::detail
