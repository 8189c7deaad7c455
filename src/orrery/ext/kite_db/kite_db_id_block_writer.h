#pragma once
// The thread that writes the reservations of request-id blocks, on a database connection of its
// own: a reservation never waits behind the requests that the storage thread has in hand (on
// SQLite, whose one write lock per file that thread holds for its batch, the blocks' ends go to a
// database of their own, PhpRequest::blocks_handler, and the handler's file is only read), so a
// node is answered its id at once under any load and waits only while the database is down.

#include <QMutex>
#include <QWaitCondition>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace VDb {
class Handler;
}

namespace KiteDB {

class PhpRequest;

class IdBlockWriter
{
public:
    // Reserves for `ids`, on a connection of `handler`, the ends written to `blocks` when there is
    // one (SQLite); all outlive the writer.
    IdBlockWriter(VDb::Handler* handler, VDb::Handler* blocks, PhpRequest* ids);
    ~IdBlockWriter();
    IdBlockWriter(const IdBlockWriter&) = delete;
    IdBlockWriter& operator=(const IdBlockWriter&) = delete;

    void start();
    // Queues the reservation of the ids in [from, end); the counter asks for one block at a time.
    // A reservation that fails is tried again until it is written; false once stopped.
    bool post(unsigned int from, unsigned int end);
    // Ends the thread; a reservation not yet written is dropped.
    void stop();

private:
    void run();

    VDb::Handler* m_handler;
    VDb::Handler* m_blocks;
    PhpRequest* m_ids;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::optional<std::pair<unsigned int, unsigned int>> m_block;
    bool m_stopping = false;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace KiteDB
