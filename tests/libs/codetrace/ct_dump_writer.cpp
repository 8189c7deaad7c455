/*
 * Builds trace dumps in memory, in either byte order, for tests of the reader. Values and records
 * turn themselves into bytes through an encoder; the writer collects records in one block and
 * strings, class and function entries in another, and the dump is a header followed by both. A
 * reference is the origin address of a block plus an offset into it, so an entry has to be written
 * before a record can point to it.
 */
#include "ct_dump_writer.h"

#include <QFile>

#include <cstring>

namespace CtTest {

// Writes the lowest size bytes of the number, highest first, and drops anything above them: 0x0102
// in 3 bytes gives 00 01 02.
void putBigEndian(QByteArray& out, uint64_t v, int size)
{
    for (int i = size - 1; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
}

void Encoder::number(uint64_t v, int size)
{
    if (m_bigEndian) {
        putBigEndian(m_bytes, v, size);
        return;
    }
    for (int i = 0; i < size; ++i)
        m_bytes.append(char((v >> (8 * i)) & 0xff));
}

void Encoder::f64(double v)
{
    uint64_t bits;
    // Copies the bit pattern, so the double goes through the same byte ordering as an integer of 8
    // bytes.
    std::memcpy(&bits, &v, sizeof bits);
    number(bits, 8);
}

void Encoder::counted(const QByteArray& text)
{
    i32(int32_t(text.size()));
    raw(text);
}

// A negative first number marks a shortened text: full size 10 with "abc" kept gives -10, 3, abc.
// The full size must be above zero, as 0 has no negative form and would look like an empty text.
void Encoder::cutCounted(int32_t fullSize, const QByteArray& kept)
{
    i32(-fullSize);
    i32(int32_t(kept.size()));
    raw(kept);
}

V V::lng(int64_t n)
{
    V v(4);
    v.m_long = n;
    return v;
}

V V::dbl(double d)
{
    V v(5);
    v.m_double = d;
    return v;
}

V V::str(const QByteArray& s)
{
    V v(6);
    v.m_text = s;
    return v;
}

V V::cutStr(int32_t fullSize, const QByteArray& kept)
{
    V v(6);
    v.m_text = kept;
    v.m_fullSize = fullSize;
    return v;
}

V V::arr(std::vector<std::pair<V, V>> pairs, std::optional<int32_t> count)
{
    V v(7);
    // The count is taken before the pairs are moved away. A caller may pass one that disagrees
    // with the pairs, to build a broken array.
    v.m_count = count ? *count : int32_t(pairs.size());
    v.m_pairs = std::move(pairs);
    return v;
}

V V::obj(uint64_t classRef, uint32_t handle)
{
    V v(8);
    v.m_ref = classRef;
    v.m_long = handle;
    return v;
}

V V::res(uint64_t typeNameRef, int64_t handle)
{
    V v(9);
    v.m_ref = typeNameRef;
    v.m_long = handle;
    return v;
}

V V::raw(const QByteArray& bytes)
{
    // The negative type makes encode() write the bytes as they are, without a type byte in front.
    V v(-1);
    v.m_text = bytes;
    return v;
}

void V::encode(Encoder& e) const
{
    if (m_type < 0) {
        e.raw(m_text);
        return;
    }
    e.u8(uint8_t(m_type));
    switch (m_type) {
    case 4:
        e.i64(m_long);
        break;
    case 5:
        e.f64(m_double);
        break;
    case 6:
        if (m_fullSize >= 0)
            e.cutCounted(m_fullSize, m_text);
        else
            e.counted(m_text);
        break;
    case 7:
        e.i32(m_count);
        // Keys and values encode themselves in turn, so arrays nest to any depth.
        for (const auto& [key, value] : m_pairs) {
            key.encode(e);
            value.encode(e);
        }
        break;
    case 8:
        e.u64(m_ref);
        e.u32(uint32_t(m_long));
        break;
    case 9:
        e.u64(m_ref);
        e.i64(m_long);
        break;
    // The remaining types consist of the type byte alone.
    default:
        break;
    }
}

Record& Record::time(int64_t seconds, int32_t nanoseconds)
{
    m_time = std::make_pair(seconds, nanoseconds);
    return *this;
}

Record& Record::memory(uint64_t bytes)
{
    m_memory = bytes;
    return *this;
}

Record& Record::file(uint64_t nameRef, uint32_t line)
{
    m_file = std::make_pair(nameRef, line);
    return *this;
}

// The length leaves out the closing zero byte: "bad" gives 3, then four bytes. An empty text is
// just the length 0, with no zero byte after it.
Record& Record::sized(const QByteArray& text)
{
    m_fields.u64(uint64_t(text.size()));
    if (!text.isEmpty()) {
        m_fields.raw(text);
        m_fields.u8(0);
    }
    return *this;
}

// The optional common fields come first, in the fixed order time, memory, file, and each one
// present sets its flag bit in the header. The record's own fields follow.
QByteArray Record::encode() const
{
    Encoder payload(m_fields.bigEndian());
    if (m_time) {
        payload.i64(m_time->first);
        payload.i32(m_time->second);
    }
    if (m_memory)
        payload.u64(*m_memory);
    if (m_file) {
        payload.u64(m_file->first);
        payload.u32(m_file->second);
    }
    payload.raw(m_fields.bytes());
    // A declared size replaces the real one in the header only; the payload is still written
    // whole, which is how records cut short are made.
    const uint32_t size = m_declaredSize ? *m_declaredSize : uint32_t(payload.bytes().size());
    const uint32_t ts = m_time ? 1 : 0;
    const uint32_t mem = m_memory ? 1 : 0;
    const uint32_t file = m_file ? 1 : 0;
    QByteArray out;
    // Type, three flags and a 24-bit size share four bytes, laid out differently per byte order.
    // Type 17 with a time stamp and size 12 gives 8c 00 00 0c in big-endian and 31 0c 00 00 in
    // little-endian.
    if (m_fields.bigEndian()) {
        out.append(char((m_type & 0x1f) << 3 | ts << 2 | mem << 1 | file));
        putBigEndian(out, size, 3);
    } else {
        const uint32_t word = (m_type & 0x1f) | ts << 5 | mem << 6 | file << 7 | size << 8;
        for (int i = 0; i < 4; ++i)
            out.append(char((word >> (8 * i)) & 0xff));
    }
    out.append(payload.bytes());
    return out;
}

DumpWriter::DumpWriter(bool bigEndian) : m_bigEndian(bigEndian), m_add(bigEndian) {}

void DumpWriter::align()
{
    while (m_add.bytes().size() % 8 != 0)
        m_add.u8(0);
}

uint64_t DumpWriter::string(const QByteArray& text)
{
    const uint64_t at = uint64_t(m_add.bytes().size());
    m_add.raw(text);
    m_add.u8(0);
    return OrigAddData + at;
}

uint64_t DumpWriter::entryHead(const QString& label, uint8_t type, uint64_t nameRef)
{
    // Entries start at a multiple of 8: after the string "run", which takes 4 bytes with its zero,
    // the next entry begins at offset 8. Labels are kept under this offset, without the origin.
    align();
    const uint64_t at = uint64_t(m_add.bytes().size());
    m_add.u8(type);
    m_add.raw(QByteArray(7, '\0'));
    m_add.u64(nameRef);
    m_labels.insert(at, label);
    return OrigAddData + at;
}

void DumpWriter::entryFile(uint64_t fileRef, uint32_t line)
{
    // The zero word brings the file reference to a multiple of 8, at offset 24 in a class entry
    // and 32 in a function entry; the last one fills the entry up to 40 or 48 bytes.
    m_add.u32(0);
    m_add.u64(fileRef);
    m_add.u32(line);
    m_add.u32(0);
}

uint64_t DumpWriter::classEntry(const QString& label, uint8_t type, uint64_t nameRef, uint32_t flags,
                                uint64_t fileRef, uint32_t line)
{
    const uint64_t ref = entryHead(label, type, nameRef);
    m_add.u32(flags);
    entryFile(fileRef, line);
    return ref;
}

uint64_t DumpWriter::function(const QString& label, uint8_t type, uint64_t nameRef, uint64_t classRef,
                              uint32_t flags, uint64_t fileRef, uint32_t line)
{
    const uint64_t ref = entryHead(label, type, nameRef);
    m_add.u64(classRef);
    m_add.u32(flags);
    entryFile(fileRef, line);
    return ref;
}

uint64_t DumpWriter::addRaw(const QByteArray& bytes)
{
    const uint64_t at = uint64_t(m_add.bytes().size());
    m_add.raw(bytes);
    return OrigAddData + at;
}

uint64_t DumpWriter::add(const Record& record)
{
    const uint64_t at = uint64_t(m_data.size());
    // Maps the record's offset to its position in the order of adding, which is the index used to
    // find it again.
    m_records.insert(at, int(m_records.size()));
    m_data.append(record.encode());
    return OrigData + at;
}

QByteArray DumpWriter::dump(uint8_t extraFlags, uint32_t requestId, uint32_t phpApiVersion) const
{
    QByteArray out("CT");
    out.append(char(1));
    // Flag 2 tells the reader the byte order of the blocks. The 36-byte header itself is
    // big-endian in both cases.
    out.append(char((m_bigEndian ? 2 : 0) | extraFlags));
    putBigEndian(out, requestId, 4);
    putBigEndian(out, phpApiVersion, 4);
    putBigEndian(out, uint64_t(m_data.size()), 4);
    putBigEndian(out, uint64_t(m_add.bytes().size()), 4);
    putBigEndian(out, OrigData, 8);
    putBigEndian(out, OrigAddData, 8);
    out.append(m_data);
    out.append(m_add.bytes());
    return out;
}

bool DumpWriter::save(const QString& path) const
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = dump();
    return f.write(bytes) == bytes.size();
}

} // namespace CtTest
