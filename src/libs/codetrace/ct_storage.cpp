/*
 * Builds the call tree of a trace from the checkpoints given to add(), then renders it as JSON or
 * indented text. Each accepted opening or instant checkpoint gets the next id in the outline
 * table. Openers also go on a stack, whose top is the parent of the next node, and a closing
 * checkpoint finds its opener by record address. Without a file the nodes themselves are kept;
 * with one only their outlines are, and node() rebuilds a node from its records on demand.
 * Function and class entries are shared, one per location, and written beside the nodes.
 */
#include "ct_storage.h"

#include "ct_class_entry.h"
#include "ct_cp_function_exception.h"
#include "ct_cp_function_return.h"
#include "ct_cp_include_exception.h"
#include "ct_cp_include_return.h"
#include "ct_cp_sapi_write_end.h"
#include "ct_function.h"
#include "ct_node_function_call.h"
#include "ct_node_include_call.h"
#include "ct_node_sapi_flush.h"
#include "ct_node_sapi_header.h"
#include "ct_node_sapi_send_headers.h"
#include "ct_node_sapi_write.h"
#include "ct_node_script_error.h"
#include "ct_node_script_exit.h"
#include "ct_node_startup.h"
#include "ct_node_user_event.h"

#include <VLogger.h>

#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace CT {

namespace {

constexpr const char* StartupName = "STARTUP";

// address() and location() undo each other: the outline table holds record pointers as 64-bit
// integers, where 0 stands for no record.
uintptr_t address(const char* location)
{
    return reinterpret_cast<uintptr_t>(location);
}

const char* location(uint64_t address)
{
    return reinterpret_cast<const char*>(uintptr_t(address));
}

// The kinds a closing checkpoint may name: those that open a span.
bool opens(Node::Kind kind)
{
    return kind == Node::Kind::Startup || kind == Node::Kind::FunctionCall || kind == Node::Kind::MethodCall ||
           kind == Node::Kind::IncludeCall || kind == Node::Kind::SapiWrite;
}

// Pages of a mapped dump go back after this many nodes rendered.
constexpr qsizetype ReleaseEvery = 1 << 16;

// The first entry whose record is not before the given one.
template <typename Entries> auto lowerBound(Entries& entries, const char* record)
{
    // Needs entries sorted by record. The result may be end() or a later record, so callers must
    // test both before using it.
    return std::lower_bound(entries.begin(), entries.end(), record,
                            [](const auto& entry, const char* r) { return entry.first < r; });
}

} // namespace

Storage::Storage() = default;

template <typename... Args>
void Storage::refuse(int level, int line, const char* format, const Args&... args) const
{
    // A spilling tree logs only the first refusal of each format and counts the others. Formats
    // are compared by their text, so two call sites with the same wording share one count.
    if (m_outline.isSpilling()) {
        for (Refusals& r : m_refusals)
            if (std::strcmp(r.format, format) == 0) {
                ++r.count;
                return;
            }
        // The format pointer itself is kept, so it must stay valid as long as the storage; the
        // calls here pass string literals.
        m_refusals.push_back(Refusals{format, level, 1});
    }
    VLogger::printf(level, __FILE__, line, format, args...);
}

void Storage::tellRefusals(std::string_view where) const
{
    // The first refusal was logged when it happened, so a count of 5 is told as "4 more" and a
    // count of 1 not at all.
    for (const Refusals& r : m_refusals)
        if (r.count > 1)
            VLOG(r.level, "{} more checkpoints of {} refused like the first: '{}'", r.count - 1, where, r.format);
}

// Only a pointer to the file is kept, so the file must outlive the storage.
Storage::Storage(const File& file) : m_file(&file) {}

Storage::Storage(const File& file, const QString& folder) : m_file(&file)
{
    // An empty folder leaves isSpilling() false, and the storage then works as if built from the
    // file alone.
    m_outline.spillTo(folder);
}

Storage::~Storage()
{
    // Nodes first, then the entries they and their checkpoints share.
    m_nodeByAddress.clear();
    m_stack.clear();
    m_nodes.clear();
    m_functionByAddress.clear();
    m_functions.clear();
    m_classByAddress.clear();
    m_classes.clear();
}

std::shared_ptr<Checkpoint::Function> Storage::getFunction(const File::Iterator& it, const char* location)
{
    if (location == nullptr)
        return {};
    // A known location gives back the same shared entry, so nodes that refer to one function do
    // not each hold a copy.
    if (auto found = m_functionByAddress.constFind(location); found != m_functionByAddress.constEnd())
        return found.value();
    // The id is the index the entry will have in m_functions, so it is taken from the size before
    // the append.
    auto entry = std::make_shared<Checkpoint::Function>(it, location, this, int32_t(m_functions.size()));
    // An invalid entry is not stored: it uses up no id, and the next request for this location
    // reads it again.
    if (!entry->isValid())
        return {};
    m_functions.append(entry);
    m_functionByAddress.insert(location, entry);
    return entry;
}

// Follows the same steps as getFunction(), with a separate id sequence that matches the positions
// in m_classes.
std::shared_ptr<Checkpoint::ClassEntry> Storage::getClassEntry(const File::Iterator& it, const char* location)
{
    if (location == nullptr)
        return {};
    if (auto found = m_classByAddress.constFind(location); found != m_classByAddress.constEnd())
        return found.value();
    auto entry = std::make_shared<Checkpoint::ClassEntry>(it, location, int32_t(m_classes.size()));
    if (!entry->isValid())
        return {};
    m_classes.append(entry);
    m_classByAddress.insert(location, entry);
    return entry;
}

bool Storage::requireStarted(const Checkpoint::Base& checkpoint) const
{
    if (isStarted())
        return true;
    refuse(VLogger::Error, __LINE__, "{} checkpoint without {} checkpoint", Checkpoint::typeName(checkpoint.type()), StartupName);
    return false;
}

int32_t Storage::parentId() const
{
    return m_stack.empty() ? -1 : int32_t(m_stack.back().index);
}

// With a file set, no node is made here and the result is null even for an accepted checkpoint, so
// null alone does not mean a refusal.
Storage::NodePtr Storage::add(const CheckpointPtr& checkpoint)
{
    if (!checkpoint || !checkpoint->isValid())
        return {};
    const Checkpoint::Base& cp = *checkpoint;
    // Handled before requireStarted(), since this is the checkpoint that starts the tree.
    if (cp.type() == Checkpoint::STARTUP)
        return addStartup(checkpoint);
    // Higher types must be stopped here, or the default branch of the switch below would turn them
    // into user events.
    if (cp.type() == Checkpoint::CRASH || cp.type() > Checkpoint::USER_EVENT) {
        refuse(VLogger::Error, __LINE__, "Unknown checkpoint type {}", cp.type());
        return {};
    }
    if (!requireStarted(cp))
        return {};
    switch (cp.type()) {
    case Checkpoint::SHUTDOWN:
        return addShutdown(checkpoint);
    case Checkpoint::FUNCTION_CALL:
        return addNode(Node::Kind::FunctionCall, checkpoint, true);
    case Checkpoint::METHOD_CALL:
        return addNode(Node::Kind::MethodCall, checkpoint, true);
    case Checkpoint::INCLUDE_CALL:
        return addNode(Node::Kind::IncludeCall, checkpoint, true);
    case Checkpoint::SAPI_WRITE_START:
        return addNode(Node::Kind::SapiWrite, checkpoint, true);
    case Checkpoint::FUNCTION_RETURN:
        // The string only names the expected opener in messages; the flag after it decides whether
        // close() checks the kind of the node it finds.
        return close<Checkpoint::FunctionReturn>(checkpoint, "FUNCTION_CALL", false);
    case Checkpoint::FUNCTION_EXCEPTION:
        return close<Checkpoint::FunctionException>(checkpoint, "FUNCTION_CALL", false);
    case Checkpoint::INCLUDE_RETURN:
        return close<Checkpoint::IncludeReturn>(checkpoint, "INCLUDE_CALL", true);
    case Checkpoint::INCLUDE_EXCEPTION:
        return close<Checkpoint::IncludeException>(checkpoint, "INCLUDE_CALL", false);
    case Checkpoint::SAPI_WRITE_END:
        return close<Checkpoint::SapiWriteEnd>(checkpoint, "SAPI_WRITE", false);
    case Checkpoint::SAPI_FLUSH:
        return addNode(Node::Kind::SapiFlush, checkpoint, false);
    case Checkpoint::SAPI_HEADER:
        return addNode(Node::Kind::SapiHeader, checkpoint, false);
    case Checkpoint::SAPI_SEND_HEADERS:
        return addNode(Node::Kind::SapiSendHeaders, checkpoint, false);
    case Checkpoint::SCRIPT_EXIT:
        return addNode(Node::Kind::ScriptExit, checkpoint, false);
    case Checkpoint::SCRIPT_ERROR:
        return addNode(Node::Kind::ScriptError, checkpoint, false);
    default:
        return addNode(Node::Kind::UserEvent, checkpoint, false);
    }
}

Storage::NodePtr Storage::makeNode(Node::Kind kind, const CheckpointPtr& checkpoint, int32_t id, int32_t parent) const
{
    switch (kind) {
    case Node::Kind::Startup:
        return std::make_shared<Node::Startup>(checkpoint, m_baseTime, m_baseMemory, id);
    case Node::Kind::FunctionCall:
    case Node::Kind::MethodCall:
        return std::make_shared<Node::FunctionCall>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::IncludeCall:
        return std::make_shared<Node::IncludeCall>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::SapiWrite:
        return std::make_shared<Node::SapiWrite>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::SapiFlush:
        return std::make_shared<Node::SapiFlush>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::SapiHeader:
        return std::make_shared<Node::SapiHeader>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::SapiSendHeaders:
        return std::make_shared<Node::SapiSendHeaders>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::ScriptExit:
        return std::make_shared<Node::ScriptExit>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    case Node::Kind::ScriptError:
        return std::make_shared<Node::ScriptError>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    default:
        return std::make_shared<Node::UserEvent>(checkpoint, m_baseTime, m_baseMemory, id, parent);
    }
}

Storage::NodePtr Storage::addStartup(const CheckpointPtr& checkpoint)
{
    // Any node at all means that the tree has its root, so a second STARTUP is refused and the
    // base time and memory stay unchanged.
    if (m_outline.size() > 0 || !m_stack.empty()) {
        refuse(VLogger::Error, __LINE__, "Duplicate {} checkpoint", StartupName);
        return {};
    }
    // Set before addNode(), because makeNode() hands both bases to the root and to each later
    // node.
    m_baseTime = Node::Time{checkpoint->seconds(), checkpoint->nanoseconds()};
    m_baseMemory = checkpoint->memory();
    return addNode(Node::Kind::Startup, checkpoint, true);
}

Storage::NodePtr Storage::addShutdown(const CheckpointPtr& checkpoint)
{
    // Calls still open stay open; only the request itself is closed.
    while (!m_stack.empty() && m_stack.back().kind != Node::Kind::Startup)
        m_stack.pop_back();
    if (m_stack.empty()) {
        refuse(VLogger::Error, __LINE__, "{} checkpoint without {} checkpoint", Checkpoint::typeName(checkpoint->type()),
             StartupName);
        return {};
    }
    const qsizetype startup = m_stack.back().index;
    m_stack.pop_back();
    return end(startup, checkpoint);
}

Storage::NodePtr Storage::addNode(Node::Kind kind, const CheckpointPtr& checkpoint, bool open)
{
    // The next free outline index is the id. Without a file m_nodes grows in step with the
    // outline, so one id indexes both.
    const qsizetype index = m_outline.size();
    // Must be read before the push below, or an opening node would become its own parent.
    const int32_t parent = parentId();
    const char* record = checkpoint->record();
    NodePtr node = m_file == nullptr ? makeNode(kind, checkpoint, int32_t(index), parent) : NodePtr();
    m_outline.append(OutlineTable::Entry{address(record), 0, parent, uint8_t(kind)});
    if (m_file == nullptr)
        m_nodes.append(node);
    if (!open)
        return node;
    m_stack.push_back(Open{index, record, kind});
    // A spilling storage keeps no address map. nodeAt() searches the stack and then the outline
    // instead, which works only if records are added in ascending address order.
    if (m_outline.isSpilling())
        return node;
    // While records arrive in ascending order, appending keeps the vector sorted and no search is
    // needed.
    if (m_nodeByAddress.empty() || m_nodeByAddress.back().first < record) {
        m_nodeByAddress.emplace_back(record, index);
    } else {
        // A record seen before (the caller walked the dump again): the new node replaces the old.
        const auto at = lowerBound(m_nodeByAddress, record);
        if (at != m_nodeByAddress.end() && at->first == record)
            at->second = index;
        else
            m_nodeByAddress.emplace(at, record, index);
    }
    return node;
}

Storage::NodePtr Storage::end(qsizetype index, const CheckpointPtr& checkpoint)
{
    // The end address is recorded in either mode; with a file it is all that node() needs to
    // attach the closing checkpoint later.
    m_outline.setEnd(index, address(checkpoint->record()));
    if (m_file != nullptr)
        return {};
    NodePtr node = m_nodes.at(index);
    // The kept node is completed in place, so a caller that still holds it from add() sees the end
    // checkpoint as well.
    node->setEndCheckpoint(checkpoint);
    return node;
}

std::pair<qsizetype, Node::Kind> Storage::nodeAt(const char* record) const
{
    constexpr std::pair<qsizetype, Node::Kind> none{-1, Node::Kind::Startup};
    if (!m_outline.isSpilling()) {
        const auto at = lowerBound(m_nodeByAddress, record);
        if (at == m_nodeByAddress.end() || at->first != record)
            return none;
        return {at->second, Node::Kind(m_outline.at(at->second).kind)};
    }
    // Mostly a node still open: the stack answers without the file.
    const auto open = std::lower_bound(m_stack.begin(), m_stack.end(), record,
                                       [](const Open& o, const char* r) { return o.record < r; });
    // The binary search relies on the stack holding ascending records from bottom to top, which
    // follows from adding them in that order.
    if (open != m_stack.end() && open->record == record)
        return {open->index, open->kind};
    const qsizetype index = m_outline.find(address(record));
    if (index < 0)
        return none;
    const auto kind = Node::Kind(m_outline.at(index).kind);
    // The outline also lists instant nodes, which the address map never holds. A closing
    // checkpoint that names one gets the same answer as an unknown address.
    return opens(kind) ? std::pair{index, kind} : none;
}

void Storage::rendered(qsizetype index) const
{
    // Adding 1 keeps id 0 from triggering a release: with 65536 nodes a round, the first comes at
    // id 65535.
    if (m_file != nullptr && m_outline.isSpilling() && (index + 1) % ReleaseEvery == 0)
        m_file->release();
}

// Looks up the opener by the start address stored in the closing record, unwinds the stack to it
// and records its end. With `testKind` set, only an IncludeCall node is accepted; otherwise the
// kind is not compared with `expectedKind`.
template <typename Closing>
Storage::NodePtr Storage::close(const CheckpointPtr& checkpoint, const char* expectedKind, bool testKind)
{
    const char* typeName = Checkpoint::typeName(checkpoint->type());
    const auto* closing = dynamic_cast<const Closing*>(checkpoint.get());
    if (closing == nullptr) {
        refuse(VLogger::Error, __LINE__, "Invalid {} checkpoint", typeName);
        return {};
    }
    const auto [index, kind] = nodeAt(closing->start());
    if (index < 0) {
        refuse(VLogger::Error, __LINE__, "No {} node found with address 0x{:x}", expectedKind, address(closing->start()));
        return {};
    }
    if (testKind && kind != Node::Kind::IncludeCall) {
        refuse(VLogger::Error, __LINE__, "Expected {} node, but got {}", expectedKind, Node::kindName(int32_t(kind)));
        return {};
    }
    if (m_stack.back().index != index) {
        // With ids 0, 4, 5 and 6 open, a close for 4 drops 6 and 5 in the loop and 4 after it.
        // Nodes 5 and 6 keep an end of 0.
        refuse(VLogger::Warning, __LINE__, "{} node with ID {} is not the last node in the stack", expectedKind, index);
        // The nodes above it were left without their closing checkpoints; they stay open.
        while (!m_stack.empty() && m_stack.back().index != index)
            m_stack.pop_back();
        if (m_stack.empty()) {
            refuse(VLogger::Error, __LINE__, "Nodes stack is corrupted");
            return {};
        }
    }
    m_stack.pop_back();
    return end(index, checkpoint);
}

Storage::CheckpointPtr Storage::checkpointAt(const char* record) const
{
    // Callable only on a storage with a file, as m_file is dereferenced without a test.
    File::Iterator it(*m_file);
    if (!it.moveTo(record))
        return {};
    // Every entry of these records was read when the tree was built: the look-ups find it and
    // add nothing, so the tables stay as they are.
    return Checkpoint::create(it, const_cast<Storage*>(this));
}

Storage::NodePtr Storage::node(qsizetype index) const
{
    // Without a file this is the one shared node. With a file each call builds a new one, so two
    // calls for the same id give separate objects.
    if (m_file == nullptr)
        return m_nodes.at(index);
    const OutlineTable::Entry o = m_outline.at(index);
    rendered(index);
    const CheckpointPtr start = checkpointAt(location(o.start));
    if (!start)
        return {};
    NodePtr made = makeNode(Node::Kind(o.kind), start, int32_t(index), o.parentId);
    // An end of 0 belongs to instant nodes and to spans that were never closed; neither gets an
    // end checkpoint.
    if (o.end != 0)
        made->setEndCheckpoint(checkpointAt(location(o.end)));
    return made;
}

namespace {

// A value's compact text as it appears inside a QJsonDocument's compact text.
QByteArray compactJson(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A QJsonDocument holds only an object or an array at its top, so a plain value is wrapped and
    // the brackets are cut off: 5 becomes [5], and mid(1, 1) gives 5.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace

QJsonDocument Storage::toJsonDocument() const
{
    QJsonArray cp;
    // A node that cannot be rebuilt or has no JSON is skipped, so a position in "cp" need not
    // equal the node's id.
    for (qsizetype i = 0; i < nodeCount(); ++i)
        if (const NodePtr n = node(i))
            if (auto json = n->jsonValue())
                cp.append(*json);
    QJsonArray fn;
    for (const auto& function : m_functions)
        fn.append(function->toJson());
    QJsonArray cl;
    for (const auto& entry : m_classes)
        cl.append(entry->toJson());
    QJsonObject root;
    root.insert(QStringLiteral("cp"), cp);
    root.insert(QStringLiteral("fn"), fn);
    root.insert(QStringLiteral("cl"), cl);
    return QJsonDocument(root);
}

// Streams the members that toJsonDocument() would hold, one item at a time instead of as one
// document in memory. A failed write or a stop request returns false and leaves the output cut
// short.
bool Storage::writeJson(QIODevice& out) const
{
    // The members in the order a QJsonObject sorts its keys.
    auto list = [this, &out](const char* head, qsizetype count, const auto& item) {
        if (out.write(head) < 0)
            return false;
        bool first = true;
        for (qsizetype i = 0; i < count; ++i) {
            if (stopRequested())
                return false;
            const QJsonValue value = item(i);
            if (value.isUndefined())
                continue;
            // The comma goes before an item, and only once another was written, so skipped items
            // leave no gap: a, undefined, c gives a,c.
            if ((!first && out.write(",", 1) < 0) || out.write(compactJson(value)) < 0)
                return false;
            first = false;
        }
        return out.write("]", 1) >= 0;
    };
    // The && chain fixes the order of the parts and stops at the first one that fails.
    return list("{\"cl\":[", m_classes.size(), [this](qsizetype i) { return m_classes[i]->toJson(); }) &&
           list(",\"cp\":[", nodeCount(),
                [this](qsizetype i) {
                    const NodePtr n = node(i);
                    const auto json = n ? n->jsonValue() : std::nullopt;
                    // Undefined tells the loop above to skip the item, whereas a JSON null would
                    // be written out.
                    return json ? QJsonValue(*json) : QJsonValue(QJsonValue::Undefined);
                }) &&
           list(",\"fn\":[", m_functions.size(), [this](qsizetype i) { return m_functions[i]->toJson(); }) &&
           out.write("}", 1) >= 0;
}

bool Storage::printText(QTextStream& out) const
{
    // Ids and parent ids of the nodes on the way down to the current one.
    QList<int32_t> rendering;
    for (qsizetype i = 0; i < nodeCount(); ++i) {
        const OutlineTable::Entry o = m_outline.at(i);
        // Drops the finished branches until the parent is last, so the list is again the path from
        // the root to this node's parent.
        if (o.parentId >= 0)
            while (!rendering.isEmpty() && rendering.last() != o.parentId)
                rendering.removeLast();
        // Done even when the node turns out to have no text, so that its children still find their
        // parent in the list.
        rendering.append(int32_t(i));
        const NodePtr n = node(i);
        // The list already holds the current id, so the indent is two spaces for each ancestor:
        // ids 0 to 3 with parents -1, 0, 1, 0 get 0, 2, 4 and 2 spaces.
        if (const auto text = n ? n->text() : std::nullopt)
            out << QString(2 * rendering.size() - 2, QLatin1Char(' ')) << *text << "\n";
    }
    return true;
}

} // namespace CT
