#pragma once
// The daemon's own request ids when no plug-in hands them out ("IPhpRequest"): 1 to 2147483647,
// then 1 again. One counter serves the legacy and the version-3 path, so two live requests never
// share an id, and it outlives RPC-server rebuilds. Opened at the start, it keeps the end of the
// ids it reserved in a file beside the databases (database.path), written before any id of the
// block goes out, so that ids never come again across starts, whatever way the daemon stopped; a
// start whose file is gone or unusable goes past every id that the daemon's stores hold.

#include <iphprequest.h>
#include <ox_request_id_blocks.h>

#include <QString>

#include <memory>
#include <optional>

namespace VornPHPX {
class IdBlockWriter;
class IRequestIdHolder;
}

namespace ZMQ {

class RequestIdCounter : public VornPHPX::IPhpRequest
{
    Q_OBJECT
public:
    // The name of the file in database.path.
    static constexpr const char* FileName = "ox_zmq_ids";

    // Ids from `start` in memory, one block of them, until it is opened.
    explicit RequestIdCounter(unsigned int start = 1);
    ~RequestIdCounter() override;

    // The next id; 0 when none could be reserved (see RequestIdBlocks::take).
    unsigned int nextRequestId() override { return m_ids.take(); }
    qint64 next() { return m_ids.take(); }

    // Before the node link's worker starts: ids resume at the end that `file` holds, past every id
    // that `holders` hold ahead of it (past every id they hold when the file is gone or unusable,
    // told as a warning); the first block's end is written to it, and the later ones by a thread of
    // the counter's own. False after an error naming the file (or store) and the reason.
    bool open(const QString& file, VornPHPX::IRequestIdHolder* holders);
    // Once no id is taken any more: the thread ends and the file gets the next id, where the next
    // start goes on.
    void close();

    // The file's id; none when it is gone, or unusable (`unusable` then says why). Throws
    // VException naming the file and the reason when it cannot be read.
    static std::optional<unsigned int> read(const QString& file, QString& unusable);
    // Writes the id as the file's new content, on disk before it replaces the old (a new
    // owner-only file renamed over it; the folder is made when it is missing). Throws VException
    // naming the file and the reason.
    static void write(const QString& file, unsigned int id);

private:
    VornPHPX::RequestIdBlocks m_ids;
    std::unique_ptr<VornPHPX::IdBlockWriter> m_writer;
    QString m_file;
};

} // namespace ZMQ
