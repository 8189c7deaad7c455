/*
 * Stores fixed-size entries by id: the newest in m_tail and, once spilling, full blocks in a file.
 * append() flushes the tail when it reaches a block, at() reads whole blocks back into a cache,
 * find() reads single entries and setEnd() patches one field. The first failure is kept in m_error
 * and turns later calls into no-ops or empty results.
 */
#include "ct_outline_table.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace CT {

namespace {

constexpr qsizetype EntryBytes = qsizetype(sizeof(OutlineTable::Entry));

} // namespace

OutlineTable::~OutlineTable()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void OutlineTable::fail(const char* what) const
{
    // Only the first error is kept. Its text comes from errno, so call this straight after the
    // failing system call.
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1 the outline file in %2: %3").arg(QLatin1String(what), m_folder,
                                                                    QString::fromLocal8Bit(std::strerror(errno)));
}

bool OutlineTable::openFile()
{
    const QByteArray folder = QFile::encodeName(m_folder);
    // An unnamed file where the system has them; else a named one, unlinked at once.
    m_fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // mkostemp() writes the chosen suffix into this buffer, which is why it must be writable
        // and why unlink() can use it afterwards.
        QByteArray name = folder + "/.ct-outline-XXXXXX";
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0)
            ::unlink(name.constData());
    }
    if (m_fd < 0) {
        fail("Failed to create");
        return false;
    }
    return true;
}

bool OutlineTable::flush()
{
    if (m_fd < 0 && !openFile())
        return false;
    const char* bytes = reinterpret_cast<const char*>(m_tail.data());
    size_t left = m_tail.size() * size_t(EntryBytes);
    off_t at = off_t(m_written) * EntryBytes;
    while (left > 0) {
        const ssize_t n = ::pwrite(m_fd, bytes, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail("Failed to write to");
            return false;
        }
        bytes += n;
        left -= size_t(n);
        at += n;
    }
    // Moved only after the whole tail is written, so the split between file and tail stays exact.
    m_written += qsizetype(m_tail.size());
    m_tail.clear();
    return true;
}

void OutlineTable::append(const Entry& entry)
{
    if (failed())
        return;
    m_tail.push_back(entry);
    ++m_count;
    if (isSpilling() && qsizetype(m_tail.size()) >= BlockEntries)
        flush();
}

bool OutlineTable::readAt(qsizetype id, Entry* entries, qsizetype count) const
{
    char* bytes = reinterpret_cast<char*>(entries);
    size_t left = size_t(count * EntryBytes);
    off_t at = off_t(id) * EntryBytes;
    while (left > 0) {
        const ssize_t n = ::pread(m_fd, bytes, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file does not set errno, so a code is supplied for the message.
            if (n == 0)
                errno = EIO;
            fail("Failed to read");
            return false;
        }
        bytes += n;
        left -= size_t(n);
        at += n;
    }
    return true;
}

OutlineTable::Entry OutlineTable::at(qsizetype id) const
{
    if (id < 0 || id >= m_count || failed())
        return {};
    if (id >= m_written)
        return m_tail[size_t(id - m_written)];
    if (m_cacheFirst < 0 || id < m_cacheFirst || id >= m_cacheFirst + qsizetype(m_cache.size())) {
        // Rounds down to the start of the block: id 40000 gives 40000 - 7232 = 32768.
        const qsizetype first = id - id % BlockEntries;
        m_cache.resize(size_t(qMin(BlockEntries, m_written - first)));
        // Marked empty before reading, so a failed read cannot pass off half-filled entries as a
        // valid block.
        m_cacheFirst = -1;
        if (!readAt(first, m_cache.data(), qsizetype(m_cache.size())))
            return {};
        m_cacheFirst = first;
    }
    return m_cache[size_t(id - m_cacheFirst)];
}

void OutlineTable::setEnd(qsizetype id, uint64_t end)
{
    if (id < 0 || id >= m_count || failed())
        return;
    if (id >= m_written) {
        m_tail[size_t(id - m_written)].end = end;
        return;
    }
    // The cached copy is changed along with the file, or at() would go on returning the old end.
    if (m_cacheFirst >= 0 && id >= m_cacheFirst && id < m_cacheFirst + qsizetype(m_cache.size()))
        m_cache[size_t(id - m_cacheFirst)].end = end;
    const off_t at = off_t(id) * EntryBytes + off_t(offsetof(Entry, end));
    ssize_t n;
    do
        n = ::pwrite(m_fd, &end, sizeof end, at);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof end)) {
        if (n >= 0)
            errno = EIO;
        fail("Failed to write to");
    }
}

qsizetype OutlineTable::find(uint64_t start) const
{
    qsizetype low = 0;
    qsizetype high = m_count;
    while (low < high && !failed()) {
        const qsizetype mid = low + (high - low) / 2;
        Entry entry;
        // One entry at a time: a search touches a few dozen places, never whole blocks.
        if (mid >= m_written)
            entry = m_tail[size_t(mid - m_written)];
        else if (!readAt(mid, &entry, 1))
            return -1;
        if (entry.start == start)
            return mid;
        // Bisects on ascending starts. With 10, 20, 30, 40, a search for 25 looks at 30, then 20,
        // and ends with low and high both 2, hence -1.
        if (entry.start < start)
            low = mid + 1;
        else
            high = mid;
    }
    return -1;
}

} // namespace CT
