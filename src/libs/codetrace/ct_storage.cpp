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

#include <QJsonArray>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cstdint>

namespace CT {

namespace {

constexpr const char* StartupName = "STARTUP";

uintptr_t address(const char* location)
{
    return reinterpret_cast<uintptr_t>(location);
}

// The first entry whose record is not before the given one.
template <typename Entries> auto lowerBound(Entries& entries, const char* record)
{
    return std::lower_bound(entries.begin(), entries.end(), record,
                            [](const auto& entry, const char* r) { return entry.first < r; });
}

} // namespace

Storage::Storage() = default;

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
    if (auto found = m_functionByAddress.constFind(location); found != m_functionByAddress.constEnd())
        return found.value();
    auto entry = std::make_shared<Checkpoint::Function>(it, location, this, int32_t(m_functions.size()));
    if (!entry->isValid())
        return {};
    m_functions.append(entry);
    m_functionByAddress.insert(location, entry);
    return entry;
}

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
    VLOG(VLogger::Error, "{} checkpoint without {} checkpoint", Checkpoint::typeName(checkpoint.type()), StartupName);
    return false;
}

int32_t Storage::parentId() const
{
    return m_stack.isEmpty() ? -1 : m_stack.last()->id();
}

Storage::NodePtr Storage::add(const CheckpointPtr& checkpoint)
{
    if (!checkpoint || !checkpoint->isValid())
        return {};
    const Checkpoint::Base& cp = *checkpoint;
    if (cp.type() == Checkpoint::STARTUP)
        return addStartup(checkpoint);
    if (cp.type() == Checkpoint::CRASH || cp.type() > Checkpoint::USER_EVENT) {
        VLOG(VLogger::Error, "Unknown checkpoint type {}", cp.type());
        return {};
    }
    if (!requireStarted(cp))
        return {};
    const int32_t parent = parentId();
    switch (cp.type()) {
    case Checkpoint::SHUTDOWN:
        return addShutdown(checkpoint);
    case Checkpoint::FUNCTION_CALL:
    case Checkpoint::METHOD_CALL:
        return open(std::make_shared<Node::FunctionCall>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent),
                    checkpoint);
    case Checkpoint::INCLUDE_CALL:
        return open(std::make_shared<Node::IncludeCall>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent),
                    checkpoint);
    case Checkpoint::SAPI_WRITE_START:
        return open(std::make_shared<Node::SapiWrite>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent),
                    checkpoint);
    case Checkpoint::FUNCTION_RETURN:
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
        return append(std::make_shared<Node::SapiFlush>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    case Checkpoint::SAPI_HEADER:
        return append(std::make_shared<Node::SapiHeader>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    case Checkpoint::SAPI_SEND_HEADERS:
        return append(
            std::make_shared<Node::SapiSendHeaders>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    case Checkpoint::SCRIPT_EXIT:
        return append(std::make_shared<Node::ScriptExit>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    case Checkpoint::SCRIPT_ERROR:
        return append(std::make_shared<Node::ScriptError>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    default:
        return append(std::make_shared<Node::UserEvent>(checkpoint, m_baseTime, m_baseMemory, m_nextId++, parent));
    }
}

Storage::NodePtr Storage::addStartup(const CheckpointPtr& checkpoint)
{
    if (!m_nodes.isEmpty() || !m_stack.isEmpty()) {
        VLOG(VLogger::Error, "Duplicate {} checkpoint", StartupName);
        return {};
    }
    m_baseTime = Node::Time{checkpoint->seconds(), checkpoint->nanoseconds()};
    m_baseMemory = checkpoint->memory();
    auto node = std::make_shared<Node::Startup>(checkpoint, m_baseTime, m_baseMemory, m_nextId++);
    m_nodes.append(node);
    m_stack.append(node);
    return node;
}

Storage::NodePtr Storage::addShutdown(const CheckpointPtr& checkpoint)
{
    // Calls still open stay open; only the request itself is closed.
    while (!m_stack.isEmpty() && m_stack.last()->kind() != int32_t(Node::Kind::Startup))
        m_stack.removeLast();
    if (m_stack.isEmpty()) {
        VLOG(VLogger::Error, "{} checkpoint without {} checkpoint", Checkpoint::typeName(checkpoint->type()),
             StartupName);
        return {};
    }
    NodePtr startup = m_stack.takeLast();
    startup->setEndCheckpoint(checkpoint);
    return startup;
}

Storage::NodePtr Storage::open(NodePtr node, const CheckpointPtr& checkpoint)
{
    const char* record = checkpoint->record();
    const qsizetype index = m_nodes.size();
    m_nodes.append(node);
    m_stack.append(node);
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

Storage::NodePtr Storage::nodeAt(const char* record) const
{
    const auto at = lowerBound(m_nodeByAddress, record);
    if (at == m_nodeByAddress.end() || at->first != record)
        return {};
    return m_nodes.at(at->second);
}

Storage::NodePtr Storage::append(NodePtr node)
{
    m_nodes.append(node);
    return node;
}

template <typename Closing>
Storage::NodePtr Storage::close(const CheckpointPtr& checkpoint, const char* expectedKind, bool testKind)
{
    const char* typeName = Checkpoint::typeName(checkpoint->type());
    const auto* closing = dynamic_cast<const Closing*>(checkpoint.get());
    if (closing == nullptr) {
        VLOG(VLogger::Error, "Invalid {} checkpoint", typeName);
        return {};
    }
    const NodePtr node = nodeAt(closing->start());
    if (!node) {
        VLOG(VLogger::Error, "No {} node found with address 0x{:x}", expectedKind, address(closing->start()));
        return {};
    }
    if (testKind && node->kind() != int32_t(Node::Kind::IncludeCall)) {
        VLOG(VLogger::Error, "Expected {} node, but got {}", expectedKind, Node::kindName(node->kind()));
        return {};
    }
    if (m_stack.last()->id() != node->id()) {
        VLOG(VLogger::Warning, "{} node with ID {} is not the last node in the stack", expectedKind, node->id());
        // The nodes above it were left without their closing checkpoints; they stay open.
        while (!m_stack.isEmpty() && m_stack.last()->id() != node->id())
            m_stack.removeLast();
        if (m_stack.isEmpty()) {
            VLOG(VLogger::Error, "Nodes stack is corrupted");
            return {};
        }
    }
    m_stack.removeLast();
    node->setEndCheckpoint(checkpoint);
    return node;
}

QJsonDocument Storage::toJsonDocument() const
{
    QJsonArray cp;
    for (const NodePtr& node : m_nodes)
        if (auto json = node->jsonValue())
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

bool Storage::printText(QTextStream& out) const
{
    QList<const Node::Base*> rendering;
    for (const NodePtr& node : m_nodes) {
        if (node->parentId() >= 0)
            while (!rendering.isEmpty() && rendering.last()->id() != node->parentId())
                rendering.removeLast();
        rendering.append(node.get());
        if (auto text = node->text())
            out << QString(2 * rendering.size() - 2, QLatin1Char(' ')) << *text << "\n";
    }
    return true;
}

} // namespace CT
