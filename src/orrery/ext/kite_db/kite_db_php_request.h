#pragma once
// The daemon-wide PHP request ids, registered as "IPhpRequest". The node link's worker thread takes
// ids; the store keeps the end of the newest block of ids reserved, written before any id of the
// block is handed out, so that no id is handed out twice whatever way the daemon stops. A start
// resumes at that end, skips the ids of requests still stored as it reaches them, and goes past
// every id that the daemon's other stores hold ahead of it (a block's end lost or damaged by a
// crash is found so).

#include <iphprequest.h>
#include <ox_id_block_writer.h>
#include <ox_request_id_blocks.h>

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

namespace VDb {
class Connection;
class Handler;
}

namespace VornPHPX {
class IRequestIdHolder;
}

namespace KiteDB {

class PhpRequest : public VornPHPX::IPhpRequest, public VornPHPX::RequestIdBlocks
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpRequest)
public:
    using VornPHPX::IPhpRequest::IPhpRequest;

    // The next id of the reserved ones (RequestIdBlocks::take): until the start has opened the
    // first block, it waits for it.
    unsigned int nextRequestId() override { return take(); }

    // In init, before the object is registered: where ids resume, the history's table's value or,
    // on SQLite, the newest block's end written against it. False after an error that names the
    // file (or table) and the reason.
    bool read_request_id(VDb::Connection& connection);
    // In postInit, before the first id: past every id that `holders` hold ahead of where ids
    // resume, reserves the first block on the connection and hands out its ids. False after an
    // error that names the file (or table, or store) and the reason.
    bool start(VDb::Connection& connection, VornPHPX::IRequestIdHolder* holders);
    // Both, without other stores.
    bool load_request_id(VDb::Connection& connection);

    // The thread that writes the later blocks for `ids`, on connections of its own of `handler`
    // (and of `blocks`, SQLite's blocks' database, when there is one).
    static std::unique_ptr<VornPHPX::IdBlockWriter> writer(VDb::Handler* handler, VDb::Handler* blocks, PhpRequest* ids);

    // The reservation of one block on the connection: `end` stored, the stored request ids in
    // [from, end) read. Throws VException.
    static QSet<unsigned int> reserve(VDb::Connection& connection, unsigned int from, unsigned int end);
    // The ids of stored requests in [from, end) on the circle. Throws VException.
    static QSet<unsigned int> stored_ids(VDb::Connection& connection, unsigned int from, unsigned int end);

    // SQLite: the blocks' ends after the first go to a database of their own beside the handler's
    // (a file of its own, "<handler>_ids.db"), whose one write lock no storage thread ever holds:
    // there a reservation never waits for an item that a storage thread has in hand (a request of
    // megabytes). The handler's table keeps the value of the start and of the clean stop; the
    // blocks' table keeps the end of the newest block with the value of the handler's table it
    // was written against, so that a value set there since (by an earlier release, an import)
    // wins. None on a server, where the reservation has a connection of its own. Throws VException.
    static VDb::Handler* blocks_handler(VDb::Handler& handler);
    // Writes `end` to the blocks' database, against `stored`, the value in the handler's table.
    static void write_block_end(VDb::Connection& blocks, unsigned int end, unsigned int stored);
    // The value in the handler's table since the start: what a block's end is written against.
    unsigned int stored_value() const { return m_stored_value; }

private:
    // Where ids resume: 0 for no usable value (a fresh database, or one whose row holds none).
    unsigned int m_resume = 0;
    // Whether the history's table has its row.
    bool m_row = false;
    std::atomic<unsigned int> m_stored_value{0};
    // SQLite's blocks' database; null on a server.
    VDb::Handler* m_blocks = nullptr;
};

} // namespace KiteDB
