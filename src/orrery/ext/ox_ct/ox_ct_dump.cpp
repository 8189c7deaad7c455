/*
 * Writes one trace dump to a part file as its pieces arrive: header, main data, additional data.
 * Flags keep this order, and the sizes declared in the header cap both data sections. An open
 * m_file marks an uncommitted dump: commit closes it and leaves the file under its part name,
 * while a failed write, excess data or destruction before the commit removes it.
 */
#include "ox_ct_dump.h"

#include "ox_ct_args.h"
#include "ox_ct_trace_files.h"

#include <QFile>

#include <VLogger.h>

namespace CT {

namespace {

// Gives the same value on any host: the bytes 0, 0, 1, 2 make 258. The casts come before the
// shifts because a byte of 128 or more, shifted by 24 as an int, would not fit.
uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

Dump::Dump(const Args& args, quint64 request_id)
    : m_request_id(request_id), m_path(args.dumpPath(request_id)), m_part(TraceFiles::partPath(m_path))
{
}

Dump::~Dump()
{
    if (m_file)
        rollback();
}

// Answers 0 until a header has been taken.
uint32_t Dump::phpApiVersion() const
{
    return m_header.isNull() ? 0 : bigEndian32(&m_header->header[8]);
}

bool Dump::writeHeader(orrery::data::codetrace::Header header)
{
    m_header = std::move(header);
    const uint8_t* image = m_header->header.data();
    // Held in 64 bits, since two sections of up to 4294967295 bytes each would overflow a 32-bit
    // sum.
    m_declared[0] = qint64(bigEndian32(image + 12));
    m_declared[1] = qint64(bigEndian32(image + 16));
    m_size = 36 + m_declared[0] + m_declared[1];
    m_dump_reason = m_header->dump_reason;

    m_file = std::make_unique<QFile>();
    QString error;
    if (!TraceFiles::create(*m_file, m_part, &error)) {
        VLOG(VLogger::Error, "Failed to create Code Trace dump file '{}': {}", m_part, error);
        m_file.reset();
        rollback();
        return false;
    }
    if (m_file->write(reinterpret_cast<const char*>(image), qint64(m_header->header.size())) !=
        qint64(m_header->header.size())) {
        writeFailed();
        return false;
    }
    m_flags |= HeaderWritten;
    VLOG(VLogger::Debug, "Code Trace dump file {} created", m_part);
    return true;
}

bool Dump::writeData(const orrery::data::codetrace::Data& data)
{
    return writeChunk(data->payload(), data->more, HeaderWritten, DataComplete,
                      "Received codetrace data, but we have not seen the header");
}

bool Dump::writeAddData(const orrery::data::codetrace::AddData& data)
{
    return writeChunk(data->payload(), data->more, DataComplete, AddDataComplete,
                      "Received codetrace additional data, but we have not seen the main data");
}

// A chunk out of order is refused but leaves the file open; excess data or a failed write ends the
// dump, and later chunks then find no file.
bool Dump::writeChunk(QByteArrayView bytes, bool more, Flag required, Flag completes, const char* refusal)
{
    if (!m_file) {
        VLOG(VLogger::Warning, "No dump file");
        return false;
    }
    if (!(m_flags & required)) {
        VLOG(VLogger::Warning, "{}", refusal);
        return false;
    }
    qint64& written = m_written[completes == DataComplete ? 0 : 1];
    const qint64 declared = m_declared[completes == DataComplete ? 0 : 1];
    // With 100 bytes declared and 90 written, a chunk of 10 passes and one of 11 removes the dump.
    if (written + bytes.size() > declared) {
        VLOG(VLogger::Warning, "Code Trace data for the request with ID {} past the {} bytes its header declared",
             m_request_id, declared);
        rollback();
        return false;
    }
    // An empty chunk is valid: with more unset it completes a section that has no bytes.
    if (!bytes.isEmpty() && m_file->write(bytes.data(), bytes.size()) != bytes.size()) {
        writeFailed();
        return false;
    }
    written += bytes.size();
    if (!more)
        m_flags |= completes;
    return true;
}

// The error text is read first, because rollback destroys the file object.
void Dump::writeFailed()
{
    VLOG(VLogger::Error, "Failed to write Code Trace data to the file '{}': {}", m_part, m_file->errorString());
    rollback();
}

bool Dump::isComplete() const
{
    return (m_flags & (HeaderWritten | DataComplete | AddDataComplete)) ==
           (HeaderWritten | DataComplete | AddDataComplete);
}

// Does not check that the dump is whole; ask isComplete before calling it.
bool Dump::commit()
{
    if (!m_file) {
        VLOG(VLogger::Warning, "No dump file");
        return false;
    }
    // The buffered tail reaches the disk here; a dump cut short is not kept as a whole one.
    if (!m_file->flush()) {
        writeFailed();
        return false;
    }
    m_file->close();
    // Without the file object, the destructor leaves the saved file alone.
    m_file.reset();
    VLOG(VLogger::Info, "Code Trace dump file {} saved", m_part);
    return true;
}

void Dump::rollback()
{
    if (!m_file)
        return;
    m_file->close();
    m_file.reset();
    QFile::remove(m_part);
    VLOG(VLogger::Notice, "Uncommitted Code Trace dump file {} removed", m_part);
}

} // namespace CT
