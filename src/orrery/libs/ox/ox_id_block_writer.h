#pragma once
// The thread that writes the reservations of request-id blocks (RequestIdBlocks) on its owner's
// behalf, so that a node is answered its id at once under any load and waits only while the
// place the blocks go to cannot be written: the request history's database connection of its own
// (on SQLite a file of its own, whose write lock no storage thread holds), or the node link's file.

#include "ox_export.h"

#include <QMutex>
#include <QSet>
#include <QWaitCondition>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace VornPHPX {

class RequestIdBlocks;

class OX_EXPORT IdBlockWriter
{
public:
    // On the thread: writes `end` as the end of the reserved ids and returns the ids in
    // [from, end) to skip; throws VException when it could not (tried again after a while).
    using Write = std::function<QSet<unsigned int>(unsigned int from, unsigned int end)>;
    // On the thread, as it ends: lets go of what the writes held (connections).
    using Done = std::function<void()>;

    // Reserves for `ids`, which outlives the writer.
    IdBlockWriter(RequestIdBlocks* ids, Write write, Done done = {});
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

    RequestIdBlocks* m_ids;
    Write m_write;
    Done m_done;
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::optional<std::pair<unsigned int, unsigned int>> m_block;
    bool m_stopping = false;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace VornPHPX
