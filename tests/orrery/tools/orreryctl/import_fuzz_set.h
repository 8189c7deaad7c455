#pragma once
// The harness of the db_import fuzz target, whose seeds also run in the normal suite: a set of
// SQLite databases made by the plug-ins and planted, into which each input is imported. An import
// that fails must leave every database as it was; one that succeeds becomes the new state.

#include "import_test_support.h"

#include <QList>

namespace DbCtlTest {

class ImportFuzzSet
{
public:
    ImportFuzzSet() : m_engine(VDb::Type::Sqlite)
    {
        make_fresh(m_engine);
        plant_covered(m_engine);
        m_engine.close_maker();
        m_state = export_body(m_engine);
    }

    // False when an import that failed changed something.
    bool import(const QByteArray& input)
    {
        const bool imported = import_text(m_engine, input);
        std::string after = export_body(m_engine);
        if (imported) {
            m_state = std::move(after);
            return true;
        }
        return after == m_state;
    }

    // The planted databases' export and forms of it that fail at every step of the reading.
    QList<QByteArray> seeds()
    {
        const QByteArray file = export_file(m_engine);
        QList<QByteArray> seeds{file};
        // Cut at the end of each framing line and inside the first rows.
        for (const char* tag : {"<<<END:HEADER\n", ">>>DATABASE:conf\n", "SCHEMA:2.1\n", ">>>TABLE:values\n",
                                "<<<END:TABLE\n", "<<<END:DATABASE\n"})
            seeds << file.left(file.indexOf(tag) + qsizetype(strlen(tag)));
        seeds << file.left(file.indexOf("|1|") + 2);
        // A row of another field count, a broken value, a duplicate, an unknown database.
        QByteArray changed = file;
        seeds << changed.replace("|1|'monitor'|", "|1|'monitor'|x|");
        changed = file;
        seeds << changed.replace("|2|'a|b;c'|", "|2|'a|b;c|");
        changed = file;
        seeds << changed.replace("|2|'a|b;c'|", "|1|'again'|");
        changed = file;
        seeds << changed.replace("<<<END:FILE\n", ">>>DATABASE:nope\nSCHEMA:1\n<<<END:DATABASE\n<<<END:FILE\n");
        changed = file;
        seeds << changed.replace("\n", "\r\n");
        return seeds;
    }

private:
    Engine m_engine;
    std::string m_state;
};

} // namespace DbCtlTest
