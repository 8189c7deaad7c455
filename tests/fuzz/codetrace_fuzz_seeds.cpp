// Writes the code-trace fixture dumps, in both byte orders, into a folder: the fuzz target's seeds.

#include "ct_fixtures.h"

#include <QDir>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral(".")))
        return 1;
    for (const QString& name : CtTest::fixtureNames())
        for (const bool big : {false, true})
            if (!CtTest::makeFixture(name, big).save(dir.filePath(name + (big ? "_be" : "_le") + ".dump")))
                return 1;
    return 0;
}
