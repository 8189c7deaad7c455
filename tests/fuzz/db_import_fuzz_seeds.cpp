// Writes the seed corpus of db_import_fuzz into the folder given: the export of the planted
// databases and forms of it that fail at each step of the reading (the same seeds run in
// orreryctl_database_test).
//   db_import_fuzz_seeds <folder>

#include "import_fuzz_set.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    DbCtlTest::ImportFuzzSet set;
    int n = 0;
    for (const QByteArray& seed : set.seeds()) {
        QFile file(folder.filePath(QStringLiteral("seed-%1").arg(++n)));
        if (!file.open(QIODevice::WriteOnly) || file.write(seed) != seed.size())
            return 1;
    }
    return 0;
}
