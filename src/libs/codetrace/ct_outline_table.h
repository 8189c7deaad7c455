#pragma once
// The outlines of a call tree's nodes, by node id: where each node's opening and closing records
// lie, its parent and its kind. Kept in memory, or, once given a folder, mostly in an unlinked file
// there, so that a tree of millions of nodes holds a fixed amount of memory.

#include <QString>

#include <cstdint>
#include <vector>

namespace CT {

class OutlineTable
{
public:
    struct Entry {
        uint64_t start = 0;
        // 0: the node was never closed.
        uint64_t end = 0;
        int32_t parentId = -1;
        uint8_t kind = 0;
    };

    OutlineTable() = default;
    ~OutlineTable();
    OutlineTable(const OutlineTable&) = delete;
    OutlineTable& operator=(const OutlineTable&) = delete;

    // From now on entries beyond the last few thousand go to an owner-only file in `folder`,
    // created on first need and gone with the table (or the process).
    void spillTo(const QString& folder) { m_folder = folder; }
    bool isSpilling() const { return !m_folder.isEmpty(); }

    qsizetype size() const { return m_count; }
    void append(const Entry& entry);
    // The entry with that id; a zero entry when it could not be read back (see failed()).
    Entry at(qsizetype id) const;
    void setEnd(qsizetype id, uint64_t end);
    // The id of the entry that starts at `start`, or -1; entries must have been appended in the
    // order of their starts.
    qsizetype find(uint64_t start) const;

    // A write or read of the file failed: the entries are incomplete from then on.
    bool failed() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }

private:
    // Entries a block of the file holds; the unwritten tail and the read cache hold one block each.
    static constexpr qsizetype BlockEntries = 1 << 14;

    bool flush();
    bool openFile();
    bool readAt(qsizetype id, Entry* entries, qsizetype count) const;
    void fail(const char* what) const;

    QString m_folder;
    int m_fd = -1;
    qsizetype m_count = 0;
    // Entries [0, m_written) are in the file, the others in m_tail.
    qsizetype m_written = 0;
    std::vector<Entry> m_tail;
    // One block read back from the file, for walks in id order.
    mutable std::vector<Entry> m_cache;
    mutable qsizetype m_cacheFirst = -1;
    mutable QString m_error;
};

} // namespace CT
