#pragma once
// Builds the call tree of one request from its checkpoints in file order and renders it: the
// processed trace (nodes, functions, classes as JSON) and an indented text. It is also the context
// the checkpoint readers share function and class entries through, so that every entry of a dump
// is read once and its index in the tables is the id the JSON refers to.

#include "ct_file.h"
#include "ct_node.h"
#include "ct_outline_table.h"

#include <QHash>
#include <QJsonDocument>
#include <QList>

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class QIODevice;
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

    // Keeps every node with its checkpoints.
    Storage();
    // Keeps only an outline of each node (where its checkpoints lie in the file, its kind and its
    // parent: 24 bytes) and makes the node again from the file whenever it is rendered, so that the
    // tree of a large dump takes little memory beyond the dump itself. The file must outlive the
    // storage.
    explicit Storage(const File& file);
    // An outline storage whose outlines go to a file in `folder` beyond the first few thousand and
    // whose rendering gives back the dump's pages as it goes: the memory it holds does not grow with
    // the dump (only with the nesting depth and the number of functions and classes). Records are
    // then added once each, in file order.
    Storage(const File& file, const QString& folder);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // The node the checkpoint opened, closed or added; empty when it was refused (and logged) or
    // ignored (empty or not valid). An outline keeps no node, so there it always answers empty.
    NodePtr add(const CheckpointPtr& checkpoint);

    // The entry at an ADD DATA location, read on first use with the next id of its table; empty
    // when the location holds no whole entry.
    std::shared_ptr<Checkpoint::Function> getFunction(const File::Iterator& it, const char* location);
    std::shared_ptr<Checkpoint::ClassEntry> getClassEntry(const File::Iterator& it, const char* location);

    // {"cp": nodes, "fn": functions, "cl": classes}.
    QJsonDocument toJsonDocument() const;
    // The compact text of toJsonDocument, written a node at a time, so that only one node is ever
    // rendered in memory; false when the device refused a write or the stop flag was raised.
    bool writeJson(QIODevice& out) const;
    // A flag that another thread raises to have writeJson give up at the next node (a daemon's
    // stop); it must outlive the storage.
    void stopWhen(const std::atomic<bool>* flag) { m_stop = flag; }
    bool stopRequested() const { return m_stop != nullptr && m_stop->load(std::memory_order_relaxed); }
    // One line a node, indented two spaces a level; always true.
    bool printText(QTextStream& out) const;

    // The kept nodes (none in an outline).
    const QList<NodePtr>& nodes() const { return m_nodes; }
    // How many nodes the tree has, and how many are open around the current position.
    qsizetype nodeCount() const { return m_outline.size(); }
    qsizetype stackDepth() const { return qsizetype(m_stack.size()); }
    const QList<std::shared_ptr<Checkpoint::Function>>& functions() const { return m_functions; }
    const QList<std::shared_ptr<Checkpoint::ClassEntry>>& classes() const { return m_classes; }

    // An outline storage that spills logs the first refusal of each kind and counts the later ones
    // (a dump can repeat one fault millions of times); this tells each count once, naming the dump
    // as `where` says.
    void tellRefusals(std::string_view where) const;

    // The outlines could not be kept (their file failed): the outputs are incomplete.
    bool failed() const { return m_outline.failed(); }
    QString errorString() const { return m_outline.errorString(); }

private:
    // A node on the stack: its index, its opening record and its kind.
    struct Open {
        qsizetype index;
        const char* record;
        Node::Kind kind;
    };

    // Logs a refused checkpoint, or only counts it (see tellRefusals).
    template <typename... Args>
    void refuse(int level, int line, const char* format, const Args&... args) const;

    bool isStarted() const { return m_outline.size() > 0 && !m_stack.empty(); }
    // Logs the refusal of a checkpoint that came before any STARTUP (or after the tree ended).
    bool requireStarted(const Checkpoint::Base& checkpoint) const;
    NodePtr addStartup(const CheckpointPtr& checkpoint);
    NodePtr addShutdown(const CheckpointPtr& checkpoint);
    // A new node of the kind; `open` keeps it on the stack until its closing checkpoint.
    NodePtr addNode(Node::Kind kind, const CheckpointPtr& checkpoint, bool open);
    NodePtr makeNode(Node::Kind kind, const CheckpointPtr& checkpoint, int32_t id, int32_t parentId) const;
    // Records the closing checkpoint of a node; its kept node, if any.
    NodePtr end(qsizetype index, const CheckpointPtr& checkpoint);
    template <typename Closing>
    NodePtr close(const CheckpointPtr& checkpoint, const char* expectedKind, bool testKind);
    int32_t parentId() const;
    // The index and kind of the node that the record opened; -1 for none.
    std::pair<qsizetype, Node::Kind> nodeAt(const char* record) const;
    // Every so many nodes rendered from a mapped dump, its pages go back.
    void rendered(qsizetype index) const;
    // The node with that index: the kept one, or one made again from the file.
    NodePtr node(qsizetype index) const;
    // The checkpoint of a record of the file, its entries found in the tables.
    CheckpointPtr checkpointAt(const char* record) const;

    const File* m_file = nullptr;
    QList<std::shared_ptr<Checkpoint::ClassEntry>> m_classes;
    QHash<const char*, std::shared_ptr<Checkpoint::ClassEntry>> m_classByAddress;
    QList<std::shared_ptr<Checkpoint::Function>> m_functions;
    QHash<const char*, std::shared_ptr<Checkpoint::Function>> m_functionByAddress;
    Node::Time m_baseTime;
    uint64_t m_baseMemory = 0;
    // A node's id is its index; start and end are the addresses of its records.
    OutlineTable m_outline;
    QList<NodePtr> m_nodes;
    // Pushed in file order, so sorted by record whenever records come once each in file order.
    std::vector<Open> m_stack;
    // Record of an opening checkpoint -> node index. Records come in file order, so this stays
    // sorted by appending and is searched by halves; far lighter than a hash for a million calls.
    // Not kept when the outlines spill: the stack and the outlines, both sorted, answer instead.
    std::vector<std::pair<const char*, qsizetype>> m_nodeByAddress;
    // Refusals by the format of their message: its level and how many there were.
    struct Refusals {
        const char* format;
        int level;
        uint64_t count;
    };
    mutable std::vector<Refusals> m_refusals;
    const std::atomic<bool>* m_stop = nullptr;
};

} // namespace CT
