#pragma once
// Test-only producer of code-trace dumps: builds the header, the DATA records and the ADD DATA
// strings and entries from a short description, in either byte order, the way the PHP extension
// lays them out. Entries and records get labels so that tests can name addresses in expected text.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace CtTest {

// Appends numbers in the producer's byte order.
class Encoder
{
public:
    explicit Encoder(bool bigEndian) : m_bigEndian(bigEndian) {}
    bool bigEndian() const { return m_bigEndian; }
    QByteArray& bytes() { return m_bytes; }
    const QByteArray& bytes() const { return m_bytes; }

    void u8(uint8_t v) { m_bytes.append(char(v)); }
    void u32(uint32_t v) { number(v, 4); }
    void i32(int32_t v) { number(uint32_t(v), 4); }
    void u64(uint64_t v) { number(v, 8); }
    void i64(int64_t v) { number(uint64_t(v), 8); }
    void f64(double v);
    void raw(const QByteArray& b) { m_bytes.append(b); }
    // A counted string: L and the bytes, or for a cut one -full, the kept size and the kept bytes.
    void counted(const QByteArray& text);
    void cutCounted(int32_t fullSize, const QByteArray& kept);

private:
    void number(uint64_t v, int size);

    bool m_bigEndian;
    QByteArray m_bytes;
};

// A PHP value as the producer encodes it.
class V
{
public:
    static V undef() { return V(0); }
    static V null() { return V(1); }
    static V boolean(bool b) { return V(b ? 3 : 2); }
    static V lng(int64_t n);
    static V dbl(double d);
    static V str(const QByteArray& s);
    static V cutStr(int32_t fullSize, const QByteArray& kept);
    // An array; count defaults to the number of pairs.
    static V arr(std::vector<std::pair<V, V>> pairs, std::optional<int32_t> count = std::nullopt);
    static V obj(uint64_t classRef, uint32_t handle);
    static V res(uint64_t typeNameRef, int64_t handle);
    // Bytes taken as they are (an unknown type byte, a truncated value).
    static V raw(const QByteArray& bytes);

    void encode(Encoder& e) const;

private:
    explicit V(int type) : m_type(type) {}

    int m_type;
    int64_t m_long = 0;
    double m_double = 0;
    QByteArray m_text;
    int32_t m_fullSize = -1;
    uint64_t m_ref = 0;
    std::vector<std::pair<V, V>> m_pairs;
    int32_t m_count = 0;
};

// One DATA record: the common fields (each optional) and the type's own fields in order.
class Record
{
public:
    Record(uint8_t type, bool bigEndian) : m_type(type), m_fields(bigEndian) {}

    Record& time(int64_t seconds, int32_t nanoseconds);
    Record& memory(uint64_t bytes);
    Record& file(uint64_t nameRef, uint32_t line);

    Record& u8(uint8_t v) { m_fields.u8(v); return *this; }
    Record& i32(int32_t v) { m_fields.i32(v); return *this; }
    Record& u32(uint32_t v) { m_fields.u32(v); return *this; }
    Record& u64(uint64_t v) { m_fields.u64(v); return *this; }
    Record& ref(uint64_t v) { m_fields.u64(v); return *this; }
    Record& value(const V& v) { v.encode(m_fields); return *this; }
    Record& counted(const QByteArray& text) { m_fields.counted(text); return *this; }
    Record& cutCounted(int32_t fullSize, const QByteArray& kept) { m_fields.cutCounted(fullSize, kept); return *this; }
    // A 64-bit length, the text and its NUL (status line, error message); empty text: L = 0 alone.
    Record& sized(const QByteArray& text);
    Record& raw(const QByteArray& bytes) { m_fields.raw(bytes); return *this; }
    // The payload size the record word announces, when it must lie.
    Record& declaredSize(uint32_t size) { m_declaredSize = size; return *this; }

    QByteArray encode() const;

private:
    uint8_t m_type;
    std::optional<std::pair<int64_t, int32_t>> m_time;
    std::optional<uint64_t> m_memory;
    std::optional<std::pair<uint64_t, uint32_t>> m_file;
    Encoder m_fields;
    std::optional<uint32_t> m_declaredSize;
};

class DumpWriter
{
public:
    // Where the producer's buffers lay in its memory; references are made from them.
    static constexpr uint64_t OrigData = 0x7f3a10002000ULL;
    static constexpr uint64_t OrigAddData = 0x7f3a20004000ULL;

    explicit DumpWriter(bool bigEndian);

    bool bigEndian() const { return m_bigEndian; }

    // ADD DATA: each returns the producer's reference to what it placed.
    uint64_t string(const QByteArray& text);
    uint64_t classEntry(const QString& label, uint8_t type, uint64_t nameRef, uint32_t flags, uint64_t fileRef = 0,
                        uint32_t line = 0);
    uint64_t function(const QString& label, uint8_t type, uint64_t nameRef, uint64_t classRef, uint32_t flags,
                      uint64_t fileRef = 0, uint32_t line = 0);
    // Raw ADD DATA bytes (a truncated entry at the end, say).
    uint64_t addRaw(const QByteArray& bytes);

    // DATA: a new record of the writer's byte order, and adding it returns its reference.
    Record record(uint8_t type) const { return Record(type, m_bigEndian); }
    uint64_t add(const Record& record);
    // Bytes appended to DATA after the records (a cut-off last record).
    void addDataTail(const QByteArray& bytes) { m_data.append(bytes); }

    // The whole file; extraFlags are OR-ed into the flags byte.
    QByteArray dump(uint8_t extraFlags = 0, uint32_t requestId = 4711, uint32_t phpApiVersion = 20230831) const;
    bool save(const QString& path) const;

    // The label of an entry placed at an ADD DATA offset; empty for anything else.
    QString labelAt(uint64_t addOffset) const { return m_labels.value(addOffset); }
    // The index of the record at a DATA offset; -1 when no record starts there.
    int recordAt(uint64_t dataOffset) const { return m_records.value(dataOffset, -1); }

private:
    void align();
    // An entry's type, padding and name reference; the entry's reference.
    uint64_t entryHead(const QString& label, uint8_t type, uint64_t nameRef);
    // Padding, the file reference, the line and padding to the next eight bytes.
    void entryFile(uint64_t fileRef, uint32_t line);

    bool m_bigEndian;
    QByteArray m_data;
    Encoder m_add;
    QHash<uint64_t, QString> m_labels;
    QHash<uint64_t, int> m_records;
};

// Big-endian numbers of the header.
void putBigEndian(QByteArray& out, uint64_t v, int size);

} // namespace CtTest
