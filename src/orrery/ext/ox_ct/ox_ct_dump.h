#pragma once
// The dump file of one traced request, written as its parts arrive: the 36-byte header image as the
// node sent it, then the DATA chunks, then the ADD DATA chunks. Committed when all three parts are
// complete, else rolled back (the file removed), also on destruction. The file is written beside its
// name ("<id>.dump.part") and takes its name only once the catalogue holds its row, so that a dump
// in progress never replaces a catalogued trace's file.

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"

#include <QString>

#include <cstdint>
#include <memory>

class QFile;

namespace CT {

class Args;

class Dump
{
public:
    enum Flag : uint8_t { HeaderWritten = 1, DataComplete = 2, AddDataComplete = 4 };

    // "<codetracing.path>/<id>.dump", written as "<id>.dump.part"; no file is touched yet.
    Dump(const Args& args, quint64 request_id);
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Creates the file (replacing a leftover) and writes the header image; on failure the dump is
    // rolled back.
    bool writeHeader(orrery::data::codetrace::Header header);
    // Appends a DATA chunk (after the header) or an ADD DATA chunk (after the last DATA chunk); a
    // chunk without "more" completes its part. Out-of-order parts are refused and change nothing;
    // bytes past the sizes the header declared roll the dump back.
    bool writeData(const orrery::data::codetrace::Data& data);
    bool writeAddData(const orrery::data::codetrace::AddData& data);
    bool isComplete() const;

    // Closes the file and keeps it (as partPath()); false without a file or when the last bytes
    // could not be written (then the dump is rolled back).
    bool commit();
    // Closes and removes the file, if one is open.
    void rollback();

    quint64 requestId() const { return m_request_id; }
    uint8_t dumpReason() const { return m_dump_reason; }
    // The name of the catalogued file, and the file written until then.
    const QString& path() const { return m_path; }
    const QString& partPath() const { return m_part; }
    // 36 + DATA size + ADD DATA size, as the header declares them.
    qint64 size() const { return m_size; }
    const orrery::data::codetrace::Header& header() const { return m_header; }
    // The PHP API version of the header; 0 without a header.
    uint32_t phpApiVersion() const;
    bool hasFile() const { return bool(m_file); }

private:
    // Appends a chunk after the part named by `required`; `completes` is set by its last chunk.
    bool writeChunk(QByteArrayView bytes, bool more, Flag required, Flag completes, const char* refusal);
    void writeFailed();

    uint8_t m_flags = 0;
    quint64 m_request_id;
    uint8_t m_dump_reason = orrery::data::codetrace::detail::Header::ReasonUnknown;
    QString m_path;
    QString m_part;
    qint64 m_size = 0;
    // DATA and ADD DATA: as the header declares them, and as written.
    qint64 m_declared[2] = {0, 0};
    qint64 m_written[2] = {0, 0};
    orrery::data::codetrace::Header m_header{nullptr};
    std::unique_ptr<QFile> m_file;
};

} // namespace CT
