#pragma once
// A dump written to a temporary folder and opened with the reader, for tests that need a CT::File.

#include "ct_dump_writer.h"
#include "ct_file.h"

#include <QTemporaryDir>

namespace CtTest {

class DumpFile
{
public:
    explicit DumpFile(const QByteArray& bytes);
    explicit DumpFile(const DumpWriter& writer) : DumpFile(writer.dump()) {}

    bool isOpen() const { return m_file.isOpen(); }
    CT::File& file() { return m_file; }
    QString path() const { return m_file.path(); }
    // An iterator on the record with that index (no current record when there is none).
    CT::File::Iterator record(int index) const;

private:
    QTemporaryDir m_dir;
    CT::File m_file;
};

} // namespace CtTest
