/*
 * Writes dump bytes into a temporary folder, opens them with the reader and steps iterators to a
 * record by index.
 */
#include "ct_dump_file.h"

#include <QFile>

namespace CtTest {

DumpFile::DumpFile(const QByteArray& bytes) : m_file(m_dir.filePath(QStringLiteral("test.dump")))
{
    QFile f(m_file.path());
    if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) {
        // Closing flushes the bytes before the reader opens the file.
        f.close();
        m_file.open();
    }
}

CT::File::Iterator DumpFile::record(int index) const
{
    CT::File::Iterator it(m_file);
    // A new iterator stands before the first record, so index 0 takes one step.
    for (int i = 0; i <= index; ++i)
        if (!it.next())
            break;
    return it;
}

} // namespace CtTest
