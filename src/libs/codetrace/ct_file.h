#pragma once
// Reader of one code-trace dump file: loads the whole file (or maps it), checks its header and
// locates the DATA and ADD DATA parts. Everything read later points into the contents, so a File
// outlives every string, value, checkpoint and node made from it.

#include <QByteArray>
#include <QString>

#include <cstdint>

class QTextStream;

namespace CT {

class File
{
public:
    static constexpr qsizetype HeaderSize = 36;

    // The first 36 bytes of the file as they are; its numbers are big-endian whatever the flags say.
    class Header
    {
    public:
        Header() { reset(); }
        // Magic "CT", version 1, flags 0 and zeros.
        void reset();
        void assign(const char* bytes);

        QByteArray magic() const;
        uint8_t version() const { return m_bytes[2]; }
        uint8_t flags() const { return m_bytes[3]; }
        uint32_t requestId() const;
        uint32_t phpApiVersion() const;
        uint32_t dataSize() const;
        uint32_t addDataSize() const;
        uint64_t origData() const;
        uint64_t origAddData() const;
        // Flags bit 1: the producer wrote DATA and ADD DATA big-endian.
        bool isSwapped() const { return (flags() & 2) != 0; }

    private:
        unsigned char m_bytes[HeaderSize];
    };

    // Walks the records of DATA in place; after the last record it starts again at the first.
    class Iterator
    {
    public:
        Iterator() = default;
        explicit Iterator(const File& file);
        Iterator(const Iterator&) = default;
        Iterator& operator=(const Iterator&) = default;
        Iterator(Iterator&& other) noexcept;
        Iterator& operator=(Iterator&& other) noexcept;

        bool next();
        // Makes the record that starts at `record` (one that next() stopped at before) the current
        // one; false, with no current record, when no whole record fits there.
        bool moveTo(const char* record);
        void reset();

        // The record type, or 18 (INVALID) above 17 and without a current record.
        uint8_t type() const;
        uint32_t word() const { return m_word; }
        const char* record() const { return m_record; }
        const char* payload() const { return m_payload; }
        uint32_t size() const { return m_size; }
        bool isSwapped() const { return m_swapped; }
        bool isValid() const { return m_valid; }
        const File* file() const { return m_file; }

        // The record word stored at a location, in the little-endian bit layout.
        uint32_t decodeWord(const char* location) const;

    private:
        bool readAt(uint64_t offset);

        const File* m_file = nullptr;
        bool m_valid = false;
        bool m_swapped = false;
        const char* m_record = nullptr;
        const char* m_payload = nullptr;
        uint32_t m_size = 0;
        uint32_t m_word = 0;
    };

    explicit File(const QString& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool open();
    // Like open, but maps the file read-only instead of loading it: its pages are read as they are
    // reached and release() gives them back, so the memory a dump holds does not depend on its size.
    // The file must not shrink while it is mapped (the daemon only ever replaces dumps).
    bool map();
    // Gives back the pages of a mapped file read so far; every location stays valid and is read
    // again on its next use. Nothing for a loaded file.
    void release() const;

    QString errorString() const { return m_error; }
    QString path() const { return m_path; }
    bool isOpen() const { return m_open; }
    const Header& header() const { return m_header; }
    bool isSwapped() const { return m_header.isSwapped(); }

    const char* data() const { return m_data; }
    uint32_t dataSize() const { return m_dataSize; }
    const char* addData() const { return m_addData; }
    uint32_t addDataSize() const { return m_addDataSize; }

    // A producer reference translated into the loaded part, or null for 0, for an empty part and for
    // a place outside the part.
    const char* dataPointer(uint64_t reference) const;
    const char* addDataPointer(uint64_t reference) const;

    // The end of ADD DATA, bounding every string scan and entry read there.
    const char* addDataEnd() const { return m_addData ? m_addData + m_addDataSize : nullptr; }

    void printHeader(QTextStream& out) const;

private:
    // Back to the state before any open: no contents, no parts, the preset header.
    void clear();
    // Checks the header of `bytes` (the whole file) and locates the parts in it.
    bool check(const char* bytes, qsizetype size);
    void unmap();

    QString m_path;
    bool m_open = false;
    QString m_error;
    QByteArray m_contents;
    void* m_mapping = nullptr;
    size_t m_mappedSize = 0;
    Header m_header;
    const char* m_data = nullptr;
    uint32_t m_dataSize = 0;
    const char* m_addData = nullptr;
    uint32_t m_addDataSize = 0;
};

} // namespace CT
