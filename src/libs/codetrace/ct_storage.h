#pragma once
// Builds the call tree of one request from its checkpoints in file order and renders it: the
// processed trace (nodes, functions, classes as JSON) and an indented text. It is also the context
// the checkpoint readers share function and class entries through, so that every entry of a dump
// is read once and its index in the tables is the id the JSON refers to.

#include "ct_file.h"
#include "ct_node.h"

#include <QHash>
#include <QJsonDocument>
#include <QList>

#include <memory>
#include <utility>
#include <vector>

class QTextStream;

namespace CT {

namespace Checkpoint {
class Base;
class ClassEntry;
class Function;
} // namespace Checkpoint

class Storage
{
public:
    using CheckpointPtr = std::shared_ptr<Checkpoint::Base>;
    using NodePtr = std::shared_ptr<Node::Base>;

    Storage();
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // The node the checkpoint opened, closed or added; empty when it was refused (and logged) or
    // ignored (empty or not valid).
    NodePtr add(const CheckpointPtr& checkpoint);

    // The entry at an ADD DATA location, read on first use with the next id of its table; empty
    // when the location holds no whole entry.
    std::shared_ptr<Checkpoint::Function> getFunction(const File::Iterator& it, const char* location);
    std::shared_ptr<Checkpoint::ClassEntry> getClassEntry(const File::Iterator& it, const char* location);

    // {"cp": nodes, "fn": functions, "cl": classes}.
    QJsonDocument toJsonDocument() const;
    // One line a node, indented two spaces a level; always true.
    bool printText(QTextStream& out) const;

    const QList<NodePtr>& nodes() const { return m_nodes; }
    const QList<NodePtr>& stack() const { return m_stack; }
    const QList<std::shared_ptr<Checkpoint::Function>>& functions() const { return m_functions; }
    const QList<std::shared_ptr<Checkpoint::ClassEntry>>& classes() const { return m_classes; }

private:
    bool isStarted() const { return !m_nodes.isEmpty() && !m_stack.isEmpty(); }
    // Logs the refusal of a checkpoint that came before any STARTUP (or after the tree ended).
    bool requireStarted(const Checkpoint::Base& checkpoint) const;
    NodePtr addStartup(const CheckpointPtr& checkpoint);
    NodePtr addShutdown(const CheckpointPtr& checkpoint);
    NodePtr open(NodePtr node, const CheckpointPtr& checkpoint);
    NodePtr append(NodePtr node);
    template <typename Closing>
    NodePtr close(const CheckpointPtr& checkpoint, const char* expectedKind, bool testKind);
    int32_t parentId() const;
    NodePtr nodeAt(const char* record) const;

    QList<std::shared_ptr<Checkpoint::ClassEntry>> m_classes;
    QHash<const char*, std::shared_ptr<Checkpoint::ClassEntry>> m_classByAddress;
    QList<std::shared_ptr<Checkpoint::Function>> m_functions;
    QHash<const char*, std::shared_ptr<Checkpoint::Function>> m_functionByAddress;
    int32_t m_nextId = 0;
    Node::Time m_baseTime;
    uint64_t m_baseMemory = 0;
    QList<NodePtr> m_nodes;
    QList<NodePtr> m_stack;
    // Record of an opening checkpoint -> index in m_nodes. Records come in file order, so this stays
    // sorted by appending and is searched by halves; far lighter than a hash for a million calls.
    std::vector<std::pair<const char*, qsizetype>> m_nodeByAddress;
};

} // namespace CT
