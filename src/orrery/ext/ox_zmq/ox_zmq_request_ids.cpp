/*
 * Hands out request ids from blocks whose end is stored on disk before the block is used. open()
 * reads the file through read(), moves past the ids the stores hold, writes the first block's end
 * and starts a writer thread that calls write() for the later blocks. close() then replaces that
 * end with the id actually next. read() and write() report failures by throwing VException, which
 * open() turns into a logged error and false, and close() into a warning.
 */
#include "ox_zmq_request_ids.h"

#include <irequestidholder.h>
#include <ox_id_block_writer.h>
#include <ox_private_folder.h>
#include <vexception.h>

#include <QFile>
#include <QFileInfo>

#include <VLogger.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ZMQ {

namespace {

using VornPHPX::RequestIdBlocks;

// The error comes in as a value because a close or unlink during clean-up may change errno before
// the message is built.
[[noreturn]] void fail(const QString& file, const char* what, int error)
{
    throw VException(QStringLiteral("%1: %2: %3").arg(file, QLatin1String(what), QString::fromLocal8Bit(strerror(error)))
                         .toStdString());
}

} // namespace

RequestIdCounter::RequestIdCounter(unsigned int start)
{
    m_ids.open(start, RequestIdBlocks::advance(start, RequestIdBlocks::BlockSize));
}

RequestIdCounter::~RequestIdCounter()
{
    // Without a close() before it, the file keeps a block's end, so the next start skips the rest
    // of that block rather than repeating ids.
    if (m_writer)
        m_writer->stop();
}

std::optional<unsigned int> RequestIdCounter::read(const QString& file, QString& unusable)
{
    unusable.clear();
    QFile in(file);
    if (!in.exists())
        return std::nullopt;
    if (!in.open(QIODevice::ReadOnly))
        throw VException(QStringLiteral("%1: %2").arg(file, in.errorString()).toStdString());
    // An id and a line feed; a longer file is no file of ours.
    const QByteArray text = in.read(64);
    // A failed read also gives empty bytes, so this check must come before the one for an empty
    // file: an I/O error throws, while an empty file is merely unusable.
    if (in.error() != QFileDevice::NoError)
        throw VException(QStringLiteral("%1: %2").arg(file, in.errorString()).toStdString());
    const QByteArray id = text.trimmed();
    if (id.isEmpty()) {
        unusable = QStringLiteral("it is empty");
        return std::nullopt;
    }
    bool ok = false;
    // Parsed as 64 bits so that an oversized number reaches the range check: 4294967297 cut to 32
    // bits would pass as 1.
    const qulonglong value = id.toULongLong(&ok);
    if (!ok || !in.atEnd()) {
        unusable = QStringLiteral("it holds no request ID");
        return std::nullopt;
    }
    if (value == 0 || value > RequestIdBlocks::MaxId) {
        unusable = QStringLiteral("its request ID %1 is outside 1 to %2").arg(value).arg(RequestIdBlocks::MaxId);
        return std::nullopt;
    }
    return unsigned(value);
}

void RequestIdCounter::write(const QString& file, unsigned int id)
{
    const QFileInfo info(file);
    const QString folder = info.path();
    if (!Orrery::make_private_folder(folder))
        fail(folder, "cannot make the folder", errno);
    const QByteArray target = QFile::encodeName(file);
    // A name of the process's own, which another daemon on the same folder does not take from it;
    // what a crash of this process in the middle of a write left is taken over.
    const QByteArray fresh = target + '.' + QByteArray::number(::getpid()) + ".new";
    // O_EXCL below fails on a name that exists, so a leftover has to go first; ENOENT is the usual
    // case.
    if (::unlink(fresh.constData()) != 0 && errno != ENOENT)
        fail(file, "cannot remove the new file of an earlier write", errno);
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(file, "cannot create its new file", errno);
    const QByteArray text = QByteArray::number(id) + '\n';
    const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    // A short write sets no errno, so EIO stands for it: 5 of the 11 bytes of "2147483647\n"
    // written reports EIO.
    const int write_error = written < 0 ? errno : EIO;
    // The content is synced before the rename, or a crash could leave the final name on a file
    // without its id. After a short write fsync is not called, so with the full size written errno
    // is fsync's own.
    if (written != text.size() || ::fsync(fd) != 0) {
        const int error = written == text.size() ? errno : write_error;
        ::close(fd);
        ::unlink(fresh.constData());
        fail(file, "cannot write its new file", error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(fresh.constData());
        fail(file, "cannot write its new file", error);
    }
    if (::rename(fresh.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(fresh.constData());
        fail(file, "cannot replace it", error);
    }
    // The rename itself on disk.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file is already replaced here: an exception from this point on leaves the new id in
    // place, though perhaps not yet durable.
    if (dir < 0)
        fail(folder, "cannot open the folder", errno);
    const int synced = ::fsync(dir);
    const int sync_error = errno;
    ::close(dir);
    if (synced != 0)
        fail(folder, "cannot write the folder", sync_error);
}

bool RequestIdCounter::open(const QString& file, VornPHPX::IRequestIdHolder* holders)
{
    if (m_writer) {
        m_writer->stop();
        m_writer.reset();
    }
    std::optional<unsigned int> resume;
    QString unusable;
    try {
        resume = read(file, unusable);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to get the next request ID: {}", e.what());
        return false;
    }
    // No id with no reason means the file is gone; a reason means it exists but cannot be used.
    // Neither branch logs when an id was read.
    if (!resume && unusable.isEmpty())
        VLOG(VLogger::Info, "No request ID file {}: request IDs start past every ID that the daemon's stores hold", file);
    else if (!unusable.isEmpty())
        VLOG(VLogger::Warning,
             "The request ID file {} is unusable ({}): request IDs go on past every ID that the daemon's stores hold",
             file, unusable);

    unsigned int next = 0;
    try {
        next = RequestIdBlocks::past_held(resume.value_or(0), holders);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to get the next request ID: {}", e.what());
        return false;
    }
    if (resume && next != *resume)
        VLOG(VLogger::Warning,
             "The daemon's stores hold request IDs ahead of {}, where request IDs would resume: they go on from {}",
             *resume, next);

    const unsigned int end = RequestIdBlocks::advance(next, RequestIdBlocks::BlockSize);
    try {
        // With a block of 100, say, and next at 501, the file holds 601 before 501 goes out. A
        // crash after 520 resumes at 601, and 521 to 600 are skipped.
        write(file, end);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store next request ID value: {}", e.what());
        return false;
    }
    m_file = file;
    m_ids.open(next, end);
    // The lambda has its own copy of the path and calls the static write(), so the writer's thread
    // reads no member of the counter.
    m_writer = std::make_unique<VornPHPX::IdBlockWriter>(&m_ids, [file](unsigned int, unsigned int block_end) {
        write(file, block_end);
        return QSet<unsigned int>();
    });
    m_writer->start();
    // The reserver holds a plain pointer, so the writer must live as long as m_ids may call it.
    m_ids.set_reserver([writer = m_writer.get()](unsigned int from, unsigned int block_end) {
        return writer->post(from, block_end);
    });
    VLOG(VLogger::Notice, "Next request ID value is {} (kept in {})", next, file);
    return true;
}

void RequestIdCounter::close()
{
    m_ids.close();
    if (m_writer) {
        // Stopped before the write below: both would use the same temporary name, which differs
        // only by process, and a late block end could replace the exact next id.
        m_writer->stop();
        m_writer.reset();
    }
    // Empty when open() never succeeded or close() already ran; there is then no file to update.
    if (m_file.isEmpty())
        return;
    // No id is taken any more: the next start goes on with the next id rather than after the
    // whole reserved block.
    try {
        // If 520 was the last id taken, 521 replaces the stored 601 and the next start loses no
        // ids.
        write(m_file, m_ids.next_id());
    } catch (const VException& e) {
        VLOG(VLogger::Warning, "Failed to store next request ID value: {}; the next start goes on after the IDs reserved",
             e.what());
    }
    m_file.clear();
}

} // namespace ZMQ
