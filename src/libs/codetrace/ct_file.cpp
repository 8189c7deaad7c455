/*
 * Brings a dump into memory, checks it and gives bounded access to its two parts. open() and map()
 * differ in where the bytes come from; both reset the object first and end in check(), which sets
 * the part pointers only when the header agrees with the byte count. Iterator then walks DATA by
 * offset, while dataPointer() and addDataPointer() turn the producer's addresses into places in
 * the parts. The pointers handed out borrow the bytes, so loading again or destroying the File
 * invalidates them.
 */
#include "ct_file.h"

#include <VLogger.h>
#include <VUtils.h>

#include <QFile>
#include <QTextStream>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CT {

namespace {

constexpr size_t PathLogBytes = 512;

std::string logPath(const QString& path)
{
    return VUtils::log_escape(path.toStdString(), PathLogBytes);
}

// Turns an address from the producer's memory into one in the loaded part. With origin 0x1000 and
// size 0x100, reference 0x1010 gives part + 16, while 0x1100 gives offset 0x100 and 0xFF0 wraps to
// a huge offset, so both give null.
const char* translate(const char* part, uint32_t size, uint64_t origin, uint64_t reference)
{
    if (reference == 0 || part == nullptr || size == 0)
        return nullptr;
    // Modulo 2^64 like the producer's own pointer arithmetic; anything outside the part is no place.
    const uint64_t offset = reference - origin;
    return offset < size ? part + offset : nullptr;
}

} // namespace

void File::Header::reset()
{
    std::memset(m_bytes, 0, sizeof m_bytes);
    m_bytes[0] = 'C';
    m_bytes[1] = 'T';
    m_bytes[2] = 1;
}

void File::Header::assign(const char* bytes)
{
    std::memcpy(m_bytes, bytes, sizeof m_bytes);
}

QByteArray File::Header::magic() const
{
    return QByteArray(reinterpret_cast<const char*>(m_bytes), 2);
}

uint32_t File::Header::requestId() const
{
    return qFromBigEndian<quint32>(m_bytes + 4);
}

uint32_t File::Header::phpApiVersion() const
{
    return qFromBigEndian<quint32>(m_bytes + 8);
}

uint32_t File::Header::dataSize() const
{
    return qFromBigEndian<quint32>(m_bytes + 12);
}

uint32_t File::Header::addDataSize() const
{
    return qFromBigEndian<quint32>(m_bytes + 16);
}

// The two 64-bit numbers lie at offsets 20 and 28, which are not multiples of eight, so they are
// decoded from bytes and not through a cast pointer.
uint64_t File::Header::origData() const
{
    return qFromBigEndian<quint64>(m_bytes + 20);
}

uint64_t File::Header::origAddData() const
{
    return qFromBigEndian<quint64>(m_bytes + 28);
}

File::File(const QString& path) : m_path(path) {}

File::~File()
{
    unmap();
}

// Both loaders run this first, so a failed attempt leaves no pointer into earlier contents.
// m_error stays as it was, so errorString() has a meaning only after a load that returned false.
void File::clear()
{
    m_open = false;
    m_header.reset();
    m_data = m_addData = nullptr;
    m_dataSize = m_addDataSize = 0;
    m_contents = QByteArray();
    unmap();
}

void File::unmap()
{
    if (m_mapping != nullptr)
        ::munmap(m_mapping, m_mappedSize);
    m_mapping = nullptr;
    m_mappedSize = 0;
}

bool File::open()
{
    clear();
    VLOG(VLogger::Debug, "Opening Code Trace file {}", logPath(m_path));
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = file.errorString();
        return false;
    }
    VLOG(VLogger::Debug, "Code Trace file {} opened", logPath(m_path));
    m_contents = file.readAll();
    file.close();
    VLOG(VLogger::Debug, "Read {} bytes of data from the Code Trace file {}", m_contents.size(), logPath(m_path));
    return check(m_contents.constData(), m_contents.size());
}

bool File::map()
{
    clear();
    VLOG(VLogger::Debug, "Opening Code Trace file {}", logPath(m_path));
    const QByteArray name = QFile::encodeName(m_path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is turned into text before close(), which could overwrite it.
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    VLOG(VLogger::Debug, "Code Trace file {} opened", logPath(m_path));
    const qsizetype got = qsizetype(st.st_size);
    // mmap() rejects a length of zero, so without this test an empty file would report that error
    // and not the missing header.
    if (got > 0) {
        void* at = ::mmap(nullptr, size_t(got), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        // The mapping outlives the descriptor closed below. It stays until clear() or the
        // destructor unmaps it, even when check() refuses the file.
        m_mapping = at;
        m_mappedSize = size_t(got);
        ::madvise(m_mapping, m_mappedSize, MADV_SEQUENTIAL);
    }
    ::close(fd);
    VLOG(VLogger::Debug, "Mapped {} bytes of data from the Code Trace file {}", got, logPath(m_path));
    // An empty file has no mapping: the size check below fails it before any byte is read.
    return check(static_cast<const char*>(m_mapping), got);
}

void File::release() const
{
    // The pages of a private read-only mapping are the file's own: dropping them loses nothing.
    if (m_mapping != nullptr)
        ::madvise(m_mapping, m_mappedSize, MADV_DONTNEED);
}

// The size test must come before the header copy, which reads 36 bytes. A file refused after the
// copy keeps its header readable through header(), but isOpen() stays false and both parts stay
// null.
bool File::check(const char* bytes, qsizetype got)
{
    if (got < HeaderSize) {
        m_error = QStringLiteral("Expect at least the size of Code Trace file header (%1 bytes), but got %2 bytes")
                      .arg(HeaderSize)
                      .arg(got);
        return false;
    }
    m_header.assign(bytes);
    if (VLogger::admits(VLogger::Trace))
        VLOG(VLogger::Trace,
             "Code Trace dump file header:\n\tVERSION: {}\n\tFLAGS: 0x{:02x}\n\tREQUEST ID: {}\n\tPHP API VERSION: "
             "{}\n\tDATA: {} 0x{:x}\n\tADD DATA: {} 0x{:x}",
             m_header.version(), m_header.flags(), m_header.requestId(), m_header.phpApiVersion(),
             m_header.dataSize(), m_header.origData(), m_header.addDataSize(), m_header.origAddData());

    if (m_header.magic() != "CT") {
        m_error = QStringLiteral("Invalid Code Trace dump file magic");
        return false;
    }
    if (m_header.version() != 1) {
        m_error = QStringLiteral("Unsupported Code Trace dump file version %1").arg(m_header.version());
        return false;
    }
    // Summed in 64 bits because two 32-bit sizes could wrap. With 100 bytes of DATA and 20 of ADD
    // DATA the file must hold exactly 36 + 100 + 20 = 156 bytes.
    const uint64_t expected = uint64_t(HeaderSize) + m_header.dataSize() + m_header.addDataSize();
    if (expected != uint64_t(got)) {
        m_error = QStringLiteral("Expected %1 bytes, but got %2 bytes").arg(expected).arg(got);
        return false;
    }

    m_dataSize = m_header.dataSize();
    m_addDataSize = m_header.addDataSize();
    if (m_dataSize != 0)
        m_data = bytes + HeaderSize;
    if (m_addDataSize != 0)
        m_addData = bytes + HeaderSize + m_dataSize;
    m_open = true;
    return true;
}

const char* File::dataPointer(uint64_t reference) const
{
    return translate(m_data, m_dataSize, m_header.origData(), reference);
}

const char* File::addDataPointer(uint64_t reference) const
{
    return translate(m_addData, m_addDataSize, m_header.origAddData(), reference);
}

void File::printHeader(QTextStream& out) const
{
    out << "VERSION: " << uint(m_header.version()) << "\n";
    out << "FLAGS: " << QString::fromStdString(fmt::format("0x{:02X}", m_header.flags())) << "\n";
    out << "REQUEST ID: " << m_header.requestId() << "\n";
    out << "PHP API VERSION: " << m_header.phpApiVersion() << "\n";
    out << "DATA SIZE: " << m_header.dataSize() << "\n";
    out << "ADD DATA SIZE: " << m_header.addDataSize() << "\n";
    out << "ORIG DATA: " << quint64(m_header.origData()) << "\n";
    out << "ORIG ADD DATA: " << quint64(m_header.origAddData()) << "\n";
}

File::Iterator::Iterator(const File& file) : m_file(&file), m_swapped(file.isSwapped()) {}

File::Iterator::Iterator(Iterator&& other) noexcept
{
    *this = std::move(other);
}

File::Iterator& File::Iterator::operator=(Iterator&& other) noexcept
{
    // A self-move would otherwise drop its own file and record.
    if (this != &other) {
        *this = static_cast<const Iterator&>(other);
        // The source keeps its byte order but no file and no record.
        other.m_file = nullptr;
        other.reset();
    }
    return *this;
}

// Steps over the current record's 4-byte word and its payload: from offset 0 with a payload of 12
// bytes the next candidate is 16. When readAt() refuses it there is no current record, so the
// following call starts at 0.
bool File::Iterator::next()
{
    if (m_file == nullptr || !m_file->isOpen() || m_file->data() == nullptr) {
        reset();
        return false;
    }
    // Offsets, not pointers, so that a record running past the end is caught before it is formed.
    const uint64_t candidate = m_record ? uint64_t(m_record - m_file->data()) + 4 + (m_word >> 8) : 0;
    return readAt(candidate);
}

bool File::Iterator::moveTo(const char* record)
{
    if (m_file == nullptr || !m_file->isOpen() || m_file->data() == nullptr || record < m_file->data()) {
        reset();
        return false;
    }
    return readAt(uint64_t(record - m_file->data()));
}

// The fields are cleared first and set only after both bounds tests, so a refused offset leaves no
// half-set record. The four bytes of the word must lie inside DATA before they are decoded.
bool File::Iterator::readAt(uint64_t offset)
{
    reset();
    const char* data = m_file->data();
    const uint64_t total = m_file->dataSize();
    if (offset + 4 > total)
        return false;
    const uint32_t word = decodeWord(data + offset);
    const uint32_t size = word >> 8;
    // A payload passing the end of DATA: the record cannot be read, and nothing after it either.
    if (offset + 4 + size > total)
        return false;
    m_record = data + offset;
    m_word = word;
    m_size = size;
    if (size > 0)
        m_payload = m_record + 4;
    m_valid = true;
    return true;
}

void File::Iterator::reset()
{
    m_record = m_payload = nullptr;
    m_size = 0;
    m_valid = false;
}

uint8_t File::Iterator::type() const
{
    // reset() leaves m_word alone, so a missing record is recognised by m_record.
    if (m_record == nullptr)
        return 18;
    const uint8_t t = m_word & 0x1f;
    return t <= 17 ? t : 18;
}

// A big-endian producer stores the type in the top five bits of the first byte, three single bits
// below it in reverse order, and the size in the next three bytes, highest first. The bytes 0C 00
// 01 00 load as 0x0001000C: b0 is 0x0C, giving type 1 and bit 5 set, and the size is 0x100, so the
// result is 0x00010021.
uint32_t File::Iterator::decodeWord(const char* location) const
{
    const quint32 x = qFromLittleEndian<quint32>(location);
    if (!m_swapped)
        return x;
    const quint32 b0 = x & 0xff;
    const quint32 size = ((x >> 8) & 0xff) << 16 | ((x >> 16) & 0xff) << 8 | ((x >> 24) & 0xff);
    return (b0 >> 3) | ((b0 >> 2) & 1) << 5 | ((b0 >> 1) & 1) << 6 | (b0 & 1) << 7 | size << 8;
}

} // namespace CT
