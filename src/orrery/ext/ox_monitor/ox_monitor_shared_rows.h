#pragma once
// The rows that the requests of several database threads share (targets, nodes): each thread finds
// or makes them on a connection of its own and commits them at once, one thread at a time under
// this object's lock, while the rows of its batch that refer to them wait for the batch's commit.
// Until then the thread's batch pins them here, and the cleanup deletes unused targets and nodes
// under the same lock and leaves the pinned ones alone.

#include <QMutex>
#include <QSet>
#include <QVariantList>

#include <array>
#include <cstddef>
#include <vector>

namespace Monitor {

class SharedRows
{
public:
    enum class Kind { Target, Node };

    explicit SharedRows(std::size_t threads);

    // Held while a thread finds or makes rows, and while the cleanup deletes unused ones.
    QMutex* lock() { return &m_lock; }

    // Under the lock: the open batch of the thread refers to the row.
    void pin(std::size_t thread, Kind kind, qint64 id);
    // Under the lock: the thread's batch has ended (committed or rolled back).
    void release(std::size_t thread);
    // Under the lock: the rows of the kind that some open batch refers to, ascending.
    QVariantList pinned(Kind kind) const;

private:
    QMutex m_lock;
    std::vector<std::array<QSet<qint64>, 2>> m_pins; // per thread, per kind
};

} // namespace Monitor
