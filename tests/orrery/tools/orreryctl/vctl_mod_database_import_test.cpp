// The import reader on SQLite and the test servers: the file's rules and their failures, round trips
// through export and import, the readers' renumbering, warnings and refusals, the transaction that
// spans the databases, and input that arrives in pieces.

#include "import_test_support.h"

#include <log_capture.h>

#include <QFile>

#include <thread>
#include <unistd.h>

using namespace OrreryCtl::Database;
using DbCtlTest::Engine;

namespace {

using DbCtlTest::conf_db;
using DbCtlTest::ct_db;
using DbCtlTest::user_db;
using DbCtlTest::file_of;
using DbCtlTest::k_header;

// Fixture for the tests that run on SQLite and both servers. It adds only the planting of the
// covered data to EngineTest; ImportSqliteTest derives from it for tests whose outcome does not
// depend on the engine.
class ImportTest : public DbCtlTest::EngineTest
{
protected:
    void plant(Engine& e) { DbCtlTest::plant_covered(e); }
};

} // namespace

// Exports the planted databases, imports the file into a second set of the same engine type and
// compares the two export bodies, so any covered value that is lost or altered on the way shows up
// as a difference.
TEST_P(ImportTest, RoundTripIntoAFreshSetGivesTheSameExport)
{
    plant(*engine);
    const QByteArray file = DbCtlTest::export_file(*engine);
    engine->close_maker();
    Engine target(GetParam());
    DbCtlTest::make_fresh(target);
    // ASSERT and not EXPECT: after a failed import the comparisons below would only add noise.
    ASSERT_TRUE(DbCtlTest::import_text(target, file));
    EXPECT_EQ(DbCtlTest::export_body(target), DbCtlTest::export_body(*engine));
    // The schema versions stay as they were.
    const DbCtlTest::PluginDatabase dbs[] = {user_db(), conf_db(), ct_db()};
    for (const auto& db : dbs)
        EXPECT_EQ(DbCtlTest::query_rows(target, db, "SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'"),
                  QStringList{"2.1"}) << db.name;
}

// Imports one file twice over existing data, first with new ids and then with retain_ids.
// References between rows must survive both ways, so they are checked by joined names, and ids are
// checked on their own.
TEST_P(ImportTest, UsersAreRenumberedOrKeepTheirIdsWithTheSequencePastTheHighest)
{
    // The database held more users than the file: ids up to 12.
    for (int id = 1; id <= 12; ++id)
        engine->sql("user", "INSERT INTO {prefix}_users (id, is_default, is_disabled, name) VALUES (?, ?, ?, ?)",
                    {id, false, false, QStringLiteral("old%1").arg(id)});
    // Id 12 is also above every group id in the file. This matters for the last two checks, where
    // the next generated id must follow the imported rows and not these old ones.
    engine->sql("user", "INSERT INTO {prefix}_groups (id, is_default, is_disabled, name) VALUES (?, ?, ?, ?)",
                {12, false, false, "oldg"});
    // The file holds service 4, group 3 and users 5 and 9. Both users belong to group 3, and the
    // permissions row reads group, service, value: group 3 has value 5 on service 4. Each table
    // comes after the ones it refers to, since a reference to an id not yet read makes the reader
    // skip the row.
    const QByteArray file = file_of(">>>DATABASE:user\nSCHEMA:2.1\n"
                                    ">>>TABLE:services\n|4|'svc'||\n<<<END:TABLE\n"
                                    ">>>TABLE:groups\n|3|false|false|'g3'||\n<<<END:TABLE\n"
                                    ">>>TABLE:users\n|5|false|false|'u5'|'h5'||false||0|\n"
                                    "|9|false|false|'u9'|'h9'||false||0|\n<<<END:TABLE\n"
                                    ">>>TABLE:user_groups\n|5|3|\n|9|3|\n<<<END:TABLE\n"
                                    ">>>TABLE:permissions\n|3|4|5|\n<<<END:TABLE\n<<<END:DATABASE\n");
    // Joins down to names, so the same expected rows hold whatever ids the import gave out. A
    // membership whose ids were not translated along with its user and group would drop out of the
    // join or show a wrong name.
    const char* memberships = "SELECT u.name, g.name FROM {prefix}_user_groups m JOIN {prefix}_users u ON u.id=m.user_id "
                              "JOIN {prefix}_groups g ON g.id=m.group_id ORDER BY u.name";
    const char* permissions = "SELECT g.name, s.name, p.permissions FROM {prefix}_permissions p "
                              "JOIN {prefix}_groups g ON g.id=p.group_id JOIN {prefix}_services s ON s.id=p.service_id";

    ASSERT_TRUE(DbCtlTest::import_text(*engine, file));
    const QStringList renumbered = rows(user_db(), "SELECT id, name FROM {prefix}_users ORDER BY id");
    // Two rows, not fourteen: the section replaces the twelve old users and does not add to them.
    ASSERT_EQ(renumbered.size(), 2);
    // Rows come back as "id|name". The exact new ids are left open; the check is only that u5 did
    // not simply keep the 5 it had in the file.
    EXPECT_FALSE(renumbered.contains("5|u5")) << renumbered.join(' ').toStdString();
    EXPECT_EQ(rows(user_db(), memberships), QStringList({"u5|g3", "u9|g3"}));
    EXPECT_EQ(rows(user_db(), permissions), QStringList({"g3|svc|5"}));

    // The second import runs over the result of the first, so the retained ids 5, 9 and 3 must
    // also go in where renumbered rows already stand.
    ASSERT_TRUE(DbCtlTest::import_text(*engine, file, {.retain_ids = true}));
    EXPECT_EQ(rows(user_db(), "SELECT id, name FROM {prefix}_users ORDER BY id"), QStringList({"5|u5", "9|u9"}));
    EXPECT_EQ(rows(user_db(), "SELECT id FROM {prefix}_groups"), QStringList({"3"}));
    EXPECT_EQ(rows(user_db(), memberships), QStringList({"u5|g3", "u9|g3"}));
    EXPECT_EQ(rows(user_db(), permissions), QStringList({"g3|svc|5"}));
    // Services never keep their ids; the next generated user and group ids follow the highest.
    EXPECT_NE(rows(user_db(), "SELECT id FROM {prefix}_services"), QStringList({"4"}));
    // The insert leaves out the id, so the engine generates it. The highest user is 9 and the
    // highest group 3, hence 10 and 4 below; a sequence still standing past the earlier id 12
    // would give 13.
    engine->sql("user", "INSERT INTO {prefix}_users (is_default, is_disabled, name) VALUES (?, ?, ?)", {false, false, "new"});
    engine->sql("user", "INSERT INTO {prefix}_groups (is_default, is_disabled, name) VALUES (?, ?, ?)", {false, false, "new"});
    EXPECT_EQ(rows(user_db(), "SELECT id FROM {prefix}_users WHERE name='new'"), QStringList({"10"}));
    EXPECT_EQ(rows(user_db(), "SELECT id FROM {prefix}_groups WHERE name='new'"), QStringList({"4"}));
}

// With a numeric stored id the result is the larger of the file's id and the stored one plus 1:
// for stored 40, the file's 35 or 40 gives 41 and 50 stays 50. A file id that is no number also
// gives 41. Without a usable stored id the file's value is taken as it is.
TEST_P(ImportTest, TheConfigurationIdEndsUpAboveTheCurrentOne)
{
    // The flag logged tells whether the current id is expected in the log, which is so exactly
    // when the stored value is a number.
    const struct {
        const char* stored; // nullptr: no "id" property
        const char* file;
        const char* result;
        bool logged;
    } cases[] = {
        {"40", "35", "41", true}, {"40", "40", "41", true}, {"40", "50", "50", true},
        {"40", "x", "41", true},  {nullptr, "35", "35", false}, {"abc", "35", "35", false},
    };
    for (const auto& c : cases) {
        // Each case leaves an "id" behind that would count as the current one in the next case, so
        // all properties but the schema version go first.
        engine->sql("conf", "DELETE FROM {prefix}_properties WHERE {prop_key} != 'SCHEMA_VERSION'");
        engine->sql("conf", "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES ('system_uuid', 'old')");
        if (c.stored)
            engine->sql("conf", "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES ('id', ?)", {c.stored});
        // Captures from Trace upwards, so that the cases which expect no message check every
        // level.
        OrreryTest::LogCapture log(VLogger::Trace);
        ASSERT_TRUE(DbCtlTest::import_text(
            *engine, file_of(QStringLiteral(">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:properties\n|'id'|'%1'|\n"
                                            "<<<END:TABLE\n<<<END:DATABASE\n")
                                 .arg(c.file)
                                 .toUtf8()
                                 .constData())))
            << c.file;
        // The file has no system_uuid: the database keeps none; its schema version stays.
        QStringList properties = rows(conf_db(), "SELECT {prop_key}, value FROM {prefix}_properties");
        // The query has no ORDER BY, so the order is settled here. The sort is case-sensitive,
        // which puts "SCHEMA_VERSION" before "id".
        properties.sort();
        EXPECT_EQ(properties, QStringList({"SCHEMA_VERSION|2.1", QStringLiteral("id|%1").arg(c.result)}))
            << (c.stored ? c.stored : "none") << " " << c.file;
        // For a null stored value the argument is empty and the text searched for is just "Current
        // conf ID: ", so that case asserts that no current id is logged at all.
        EXPECT_EQ(log.contains(QStringLiteral("Current conf ID: %1").arg(c.stored)), c.logged);
    }
}

// Draws the line between two kinds of bad rows. A row that refers to an unknown id is dropped with
// a warning and the import still succeeds; a duplicate id, an undecodable value, a row in an
// unknown table or a repeated section fails the import and must leave the databases as they were.
TEST_P(ImportTest, SkippedRowsAreWarnedAndRefusedRowsStopTheImport)
{
    plant(*engine);
    const std::string before = DbCtlTest::export_body(*engine);
    const struct {
        const char* body;
        bool result;
        const char* logged;
        QStringList values; // conf values afterwards (key|namespace) when the import succeeded
    } cases[] = {
        // Values before their namespaces: each is skipped.
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:values\n|1|1|'k'|||\n<<<END:TABLE\n"
         ">>>TABLE:namespaces\n|1|'n'|\n<<<END:TABLE\n<<<END:DATABASE\n",
         true, "Configuration value with unknown namespace ID 1 ignored", {}},
        // An empty namespace id reads as 0; the rows after a skipped one are stored.
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:namespaces\n|7|'n'|\n<<<END:TABLE\n"
         ">>>TABLE:values\n|1||'a'|||\n|2|7|'b'|||\n<<<END:TABLE\n<<<END:DATABASE\n",
         true, "Configuration value with unknown namespace ID 0 ignored", {"b|n"}},
        // A membership with two unknown ids names the user only.
        {">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:user_groups\n|4|6|\n<<<END:TABLE\n<<<END:DATABASE\n", true,
         "User group record with unknown user ID 4 ignored", {}},
        {">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:users\n|4|false|false|'u'|||false||0|\n<<<END:TABLE\n"
         ">>>TABLE:user_groups\n|4|6|\n<<<END:TABLE\n<<<END:DATABASE\n",
         true, "User group record with unknown group ID 6 ignored", {}},
        {">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:permissions\n|2|3|7|\n<<<END:TABLE\n<<<END:DATABASE\n", true,
         "Group permissions record with unknown group ID 2 ignored", {}},
        // An unknown table without rows passes.
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:Values\n<<<END:TABLE\n<<<END:DATABASE\n", true, nullptr, {}},
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:Properties\n|'a'|'b'|\n<<<END:TABLE\n<<<END:DATABASE\n", false,
         "Failed to import Properties table record '\u2026' at 9: Unknown table 'Properties'", {}},
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:namespaces\n|1|'a'|\n|1|'b'|\n<<<END:TABLE\n<<<END:DATABASE\n", false,
         "Failed to import namespaces table record '|1|\u2026' at 10: Duplicate namespace ID 1", {}},
        // A second section is refused before it clears what the first stored.
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:namespaces\n|1|'a'|\n<<<END:TABLE\n<<<END:DATABASE\n"
         ">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:namespaces\n|2|'b'|\n<<<END:TABLE\n<<<END:DATABASE\n",
         false, "Repeated database section 'conf' at 12", {}},
        {">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:users\n|4|false|false|'u'|||false||0|\n|4|false|false|'v'|||false||0|\n"
         "<<<END:TABLE\n<<<END:DATABASE\n",
         false, "Duplicate user ID 4", {}},
        // The stored schema version is not replaced by a file's property.
        {">>>DATABASE:conf\nSCHEMA:2.1\n>>>TABLE:properties\n|'SCHEMA_VERSION'|'9'|\n<<<END:TABLE\n<<<END:DATABASE\n",
         false, "Failed to store 'conf.properties' record: ", {}},
        // A trace with two unknown references names its target.
        {">>>DATABASE:codetracing\nSCHEMA:2.1\n>>>TABLE:traces\n|1|5|1|8|2|7|1|1|'GET'|3|4|0|'f'|1||0|\n"
         "<<<END:TABLE\n<<<END:DATABASE\n",
         true, "Code tracing trace with unknown target ID 3 ignored", {}},
        {">>>DATABASE:codetracing\nSCHEMA:2.1\n>>>TABLE:targets\n|3|'h'|'u'|\n<<<END:TABLE\n>>>TABLE:traces\n"
         "|1|5|1|8|2|7|1|1|'GET'|3|4|0|'f'|1||0|\n<<<END:TABLE\n<<<END:DATABASE\n",
         true, "Code tracing trace with unknown node ID 4 ignored", {}},
        {">>>DATABASE:codetracing\nSCHEMA:2.1\n>>>TABLE:Traces\n|1|5|1|8|2|7|1|1|'GET'|3|4|0|'f'|1||0|\n"
         "<<<END:TABLE\n<<<END:DATABASE\n",
         false, "Unknown table 'codetracing.Traces'", {}},
        {">>>DATABASE:codetracing\nSCHEMA:2.1\n>>>TABLE:nodes\n|4|'n'|\n|4|'m'|\n<<<END:TABLE\n<<<END:DATABASE\n", false,
         "Duplicate node ID 4", {}},
        // The decoder's refusal comes before the look-up that would skip the row.
        {">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:permissions\n|2|3|x|\n<<<END:TABLE\n<<<END:DATABASE\n", false,
         "Invalid integer value 'x'", {}},
    };
    for (const auto& c : cases) {
        // Skipped rows are reported as warnings, so the capture has to start at that level; at
        // Error their messages would be missed.
        OrreryTest::LogCapture log(VLogger::Warning);
        EXPECT_EQ(DbCtlTest::import_text(*engine, file_of(c.body)), c.result) << c.body;
        if (c.logged) {
            // The expected texts hold a multi-byte ellipsis, hence fromUtf8. On failure the
            // captured lines are printed beside the file's body.
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << c.body << log.lines().join('\n').toStdString();
        }
        // A refused file has to leave the planted data intact, so no reset is needed before the
        // next case, and the snapshot taken before the loop stays the right one to compare with.
        if (!c.result) {
            EXPECT_EQ(DbCtlTest::export_body(*engine), before) << c.body;
            continue;
        }
        // Rows come back as "key|namespace". An empty list says that no value attached to a
        // namespace is left after the import, the planted ones included.
        if (QByteArray(c.body).startsWith(">>>DATABASE:conf")) {
            EXPECT_EQ(rows(conf_db(), "SELECT v.{value_key}, n.namespace FROM {prefix}_values v JOIN {prefix}_namespaces n "
                                      "ON n.id=v.namespace_id"),
                      c.values)
                << c.body;
        }
        // A successful import has replaced planted data. Planting again restores the state behind
        // the snapshot, on which the later refused cases rely.
        DbCtlTest::empty_fresh(*engine);
        plant(*engine);
    }
}

// Both ways of not committing, a dry run that succeeds and an import that fails near its end, are
// checked against the same snapshot of data that differs from the file's.
TEST_P(ImportTest, ADryRunAndALateFailureChangeNothing)
{
    plant(*engine);
    const QByteArray file = DbCtlTest::export_file(*engine);
    // Other data in the databases, which a failed or dry import must leave alone.
    DbCtlTest::empty_fresh(*engine);
    // These rows are not from the file, so they show both kinds of damage: they vanish if a
    // section's clearing is kept, and the file's rows appear beside them if its inserts are.
    engine->sql("user", "INSERT INTO {prefix}_services (id, name, comment) VALUES (?, ?, ?)", {9, "other", "kept"});
    engine->sql("conf", "INSERT INTO {prefix}_namespaces (id, namespace) VALUES (?, ?)", {9, "kept"});
    const std::string before = DbCtlTest::export_body(*engine);

    // A dry run reports success for a file that could be imported; only the unchanged export shows
    // that nothing was kept.
    EXPECT_TRUE(DbCtlTest::import_text(*engine, file, {.dry_run = true}));
    EXPECT_EQ(DbCtlTest::export_body(*engine), before);

    // A row of the configuration fails, after the databases before it were stored (a section of
    // its own would be a repeated one).
    QByteArray late = file;
    const QByteArray properties = ">>>TABLE:properties\n";
    // The inner search starts the outer one at the conf section, so a properties table of an
    // earlier section is not hit. The row goes right after the tag's newline and becomes the
    // table's first; it fails because the database already holds its own SCHEMA_VERSION.
    late.insert(late.indexOf(properties, late.indexOf(">>>DATABASE:conf")) + properties.size(), "|'SCHEMA_VERSION'|'0'|\n");
    OrreryTest::LogCapture log(VLogger::Error);
    EXPECT_FALSE(DbCtlTest::import_text(*engine, late));
    EXPECT_TRUE(log.contains("Failed to store 'conf.properties' record: "));
    // The databases stored before conf must be rolled back as well, not just the one whose row
    // failed.
    EXPECT_EQ(DbCtlTest::export_body(*engine), before);
}

namespace {

// Reads a text and, when it hands out the line that starts with `at`, runs `hook` first.
class HookedDevice : public QIODevice
{
public:
    HookedDevice(QByteArray text, QByteArray at, std::function<void()> hook)
        : m_text(std::move(text)), m_at(std::move(at)), m_hook(std::move(hook))
    {
        // Unbuffered keeps QIODevice from reading ahead. With its buffer, the hook could run while
        // earlier lines were still waiting to be handled by the importer.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        // Returning 0 marks the end of the text.
        if (m_pos >= m_text.size())
            return 0;
        // The test is made at the current read position, so it matches a line's start as long as
        // the reads before it took whole lines. An empty m_hook switches it off.
        if (m_hook && m_text.mid(m_pos).startsWith(m_at)) {
            m_hook();
            // Cleared after its run, so the hook runs once even if the line is fetched in several
            // reads.
            m_hook = nullptr;
        }
        // A line at a time, so that the hook runs before its line is read.
        const qsizetype end = m_text.indexOf('\n', m_pos);
        // The newline belongs to its line, and a last line without one runs to the end of the
        // text. For "ab\ncd" the reads give 3 and then 2 bytes. A smaller size splits the line,
        // and the next call goes on from m_pos.
        const qint64 n = std::min<qint64>(size, (end < 0 ? m_text.size() : end + 1) - m_pos);
        memcpy(data, m_text.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    // QIODevice declares this pure virtual, so it has to exist; -1 reports an error to anyone who
    // writes.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_text;
    QByteArray m_at;
    std::function<void()> m_hook;
    qsizetype m_pos = 0;
};

} // namespace

// Simulates a transaction that ends behind the importer's back after all rows are stored but
// before the commit. The import must notice this and fail, and must not commit the remaining
// databases by themselves.
TEST_P(ImportTest, ATransactionLostBeforeTheCommitFailsTheImport)
{
    plant(*engine);
    const QByteArray file = DbCtlTest::export_file(*engine);
    DbCtlTest::empty_fresh(*engine);
    const std::string before = DbCtlTest::export_body(*engine);

    // The import is put together by hand here because the test needs a reader's own connection,
    // which import_text does not hand out.
    VDb::Manager manager(engine->config(), QStringLiteral("IMPORT"));
    ASSERT_TRUE(manager.init());
    ImportFile import(&manager, &engine->config());
    for (const auto& db : DbCtlTest::covered_databases())
        import.add_importer(db.reader(&import));
    // The user database's transaction ends unseen before the end line (on a server, the one
    // transaction that every reader shares).
    ImportBase* const user = import.importers().front().get();
    // By the time the end line is asked for, every section has been read and stored. The rollback
    // goes straight to the connection, so the importer is not told. The hook holds a plain pointer
    // to a reader owned by import, which is declared earlier and so outlives the device.
    HookedDevice device(file, "<<<END:FILE", [user] { (*user->connection()).rollback(user->connection()); });
    ImportInput input{&device, 0, {}};
    OrreryTest::LogCapture log(VLogger::Error);
    EXPECT_FALSE(import.read(input));
    // The message names 'user', which also confirms that the first importer is the user
    // database's, as the hook assumes.
    EXPECT_TRUE(log.contains("'user' database transaction was lost before its commit"));
    // Where databases have transactions of their own, those that were still intact must have been
    // rolled back too.
    EXPECT_EQ(DbCtlTest::export_body(*engine), before);
}

// Runs each ImportTest case once per engine; the server types need their test servers.
INSTANTIATE_TEST_SUITE_P(Engines, ImportTest, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         DbCtlTest::param_name);

// The file's rules, which do not depend on the engine.
class ImportSqliteTest : public ImportTest
{
};

// Feeds the reader one fault at a time, from the header down to single field values, and checks
// the exact message. Reading stops at the first fault, so many of the texts simply end after the
// faulty line.
TEST_P(ImportSqliteTest, MalformedFilesFailWithTheirTextAndLineAndChangeNothing)
{
    plant(*engine);
    const std::string before = DbCtlTest::export_body(*engine);
    // Two lines before each file: numbers count comments and empty lines.
    const char* const lead = ";comment\n\n";
    const char* const conf_start = ">>>DATABASE:conf\nSCHEMA:2.1\n";
    const struct {
        std::string text;
        QString message;
    } cases[] = {
        {"", "Unexpected end of the import file; expected '<<<END:HEADER' tag"},
        {">>>HEADER\nVERSION:1.0\n", "Unexpected end of the import file; expected '<<<END:HEADER' tag"},
        {">>>header\n", "Unexpected line '>>>header' at 3"},
        {">>>HEADER\nVERSION:1.0\n>>>DATABASE:conf\n", "Unexpected line '>>>DATABASE:conf' at 5"},
        {">>>HEADER\nVERSION:1.00\n<<<END:HEADER\n<<<END:FILE\n",
         "Import file version '1.00' does not match the expected version '1.0'"},
        {">>>HEADER\nTIME:x\n<<<END:HEADER\n<<<END:FILE\n",
         "Import file version 'UNDEFINED' does not match the expected version '1.0'"},
        {std::string(k_header), "Unexpected end of the import file; expected '<<<END:FILE' tag"},
        {std::string(k_header) + "<<<end:file\n", "Unexpected line '<<<end:file' at 8"},
        {std::string(k_header) + "VERSION:1.0\n", "Unexpected line 'VERSION:1.0' at 8"},
        {std::string(k_header) + ">>>DATABASE:nope\n", "Database 'nope' importer not found"},
        {std::string(k_header) + ">>>DATABASE:Conf\n", "Database 'Conf' importer not found"},
        {std::string(k_header) + ">>>DATABASE:conf\n", "Unexpected end of the import file; expected 'SCHEMA:' tag"},
        {std::string(k_header) + ">>>DATABASE:conf\n>>>TABLE:values\n", "Unexpected line '>>>TABLE:values' at 9"},
        {std::string(k_header) + ">>>DATABASE:conf\nSCHEMA:2.0\n",
         "Database 'conf' schema version '2.0' does not match the expected version '2.1'"},
        {std::string(k_header) + conf_start, "Unexpected end of the import file; expected '<<<END:DATABASE' tag"},
        {std::string(k_header) + conf_start + "|1|'a'|\n", "Unexpected line '|1|\u2026' at 10"},
        {std::string(k_header) + conf_start + "<<<END:TABLE\n", "Unexpected line '<<<END:TABLE' at 10"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n",
         "Unexpected end of the import file; expected '<<<END:TABLE' tag"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n>>>TABLE:values\n",
         "Unexpected line '>>>TABLE:values' at 11"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n<<<END:DATABASE\n",
         "Unexpected line '<<<END:DATABASE' at 11"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|1|'a\n",
         "Failed to split namespaces table record '|1|\u2026' at 11: Field must end with '|'"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|\n",
         "Failed to split namespaces table record '\u2026' at 11: Record must start with '|'"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|1|2\n",
         "Failed to split namespaces table record '|1|\u2026' at 11: Field must end with '|'"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|1|\n",
         "Failed to import namespaces table record '|1|\u2026' at 11: Invalid number of fields 1 in the "
         "'namespaces' table record; expected 2"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|x|'a'|\n",
         "Failed to import namespaces table record '\u2026' at 11: Invalid integer value 'x'"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|1|a|\n",
         "Failed to import namespaces table record '|1|\u2026' at 11: String field must start and end with single quotes"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n<<<END:TABLE\n<<<END:DATABASE\n",
         "Unexpected end of the import file; expected '<<<END:FILE' tag"},
        // A section of its own once only: a second one would replace or add to the first.
        {std::string(k_header) + conf_start + "<<<END:DATABASE\n" + conf_start,
         "Repeated database section 'conf' at 11"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n<<<END:TABLE\n>>>TABLE:namespaces\n",
         "Repeated table section 'conf.namespaces' at 12"},
        // Values outside their column's domain.
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|0|'a'|\n",
         "Failed to import namespaces table record '|0|\u2026' at 11: Invalid ID '0'"},
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|-3|'a'|\n",
         "Failed to import namespaces table record '|-3|\u2026' at 11: Invalid ID '-3'"},
        {std::string(k_header) + ">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:groups\n|1|maybe|false|'g'||\n",
         "Failed to import groups table record '|1|\u2026' at 11: Invalid boolean value 'maybe'"},
        {std::string(k_header) + ">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:services\n|1|'s'||\n<<<END:TABLE\n"
                                 ">>>TABLE:groups\n|1|false|false|'g'||\n<<<END:TABLE\n>>>TABLE:permissions\n|1|1|999|\n"
                                 "<<<END:TABLE\n<<<END:DATABASE\n<<<END:FILE\n",
         "Failed to import permissions table record '|1|\u2026' at 17: Value 999 out of range 0 to 7"},
        // Refused at the bound, before the rest of the line is read.
        {std::string(k_header) + conf_start + ">>>TABLE:namespaces\n|1|'" + std::string(size_t(ImportInput::k_max_line), 'a') +
             "'|\n",
         QStringLiteral("Line 11 is longer than %1 bytes").arg(ImportInput::k_max_line)},
    };
    // The cases share one planted set without a reset, because each has to leave it untouched; the
    // comparison at the end of the body ties a change to the case that made it.
    for (const auto& c : cases) {
        OrreryTest::LogCapture log(VLogger::Error);
        EXPECT_FALSE(DbCtlTest::import_text(*engine, QByteArray(lead) + QByteArray::fromStdString(c.text))) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text << "\n" << log.lines().join('\n').toStdString();
        EXPECT_EQ(DbCtlTest::export_body(*engine), before) << c.text;
    }
}

// Rewrites an export with as much permitted noise as possible and expects the same data from it as
// from the plain file.
TEST_P(ImportSqliteTest, LineEndsCommentsAndEmptyLinesAnywhereReadAlike)
{
    plant(*engine);
    const QByteArray plain = DbCtlTest::export_file(*engine);
    const std::string expected = DbCtlTest::export_body(*engine);

    // CRLF, blank and comment lines everywhere, a header without TIME and DBTYPE, text after the end.
    QByteArray loose;
    // Each line gets leading blanks and a trailing one, a CRLF, an empty line and a comment line.
    // The trailing newline of the file gives an empty last piece, which is left out.
    for (const QByteArray& line : plain.split('\n')) {
        // Data rows start with '|', so these prefixes match header lines and not a stored value.
        if (line.startsWith("TIME:") || line.startsWith("DBTYPE:"))
            continue;
        if (!line.isEmpty())
            loose += "  \t" + line + " \r\n\r\n;x\r\n";
    }
    // None of this fits the file's grammar, so a reader that went on after the end line would trip
    // over it.
    loose += "garbage that is never read\n|1|\n";
    DbCtlTest::empty_fresh(*engine);
    QBuffer device;
    device.setData(loose);
    device.open(QIODevice::ReadOnly);
    ASSERT_TRUE(DbCtlTest::import_device(*engine, &device));
    EXPECT_EQ(DbCtlTest::export_body(*engine), expected);
    // The end line is 14 bytes long: 11 for the tag, then a blank, CR and LF. The device must
    // stand right behind it, with the empty line, the comment and the garbage still unread.
    EXPECT_EQ(device.pos(), loose.indexOf("<<<END:FILE") + qsizetype(strlen("<<<END:FILE \r\n")))
        << "read past the end line";
}

// A users row carries a password hash as its fifth field, so messages about a bad row must not
// quote the row. Each case fails at a different stage: splitting, counting the fields or decoding
// them.
TEST_P(ImportSqliteTest, RowsAreNamedInLogLinesByTheirFirstFieldOnly)
{
    // The first row has 10 fields where a users row has 9. The second has 9, but a negative id and
    // a bad boolean. The third does not end with '|', and its first field is the string itself, so
    // nothing but the ellipsis may be shown.
    const struct {
        const char* row;
        const char* shown;
    } cases[] = {
        {"|7|false|false|'admin'|'$pbkdf2-sha256$secret'|''|false||0|0|", "'|7|\u2026'"}, // field count
        {"|-3|false|false|'admin'|'$pbkdf2-sha256$secret'|''|nope||0|", "'|-3|\u2026'"}, // decoder
        {"|'$pbkdf2-sha256$secret'|x", "'\u2026'"},                                      // split
    };
    for (const auto& c : cases) {
        // Trace, because the hash must not turn up at any level, not only in the error message.
        OrreryTest::LogCapture log(VLogger::Trace);
        EXPECT_FALSE(DbCtlTest::import_text(
            *engine, file_of(QStringLiteral(">>>DATABASE:user\nSCHEMA:2.1\n>>>TABLE:users\n%1\n<<<END:TABLE\n"
                                            "<<<END:DATABASE\n")
                                 .arg(QString::fromLatin1(c.row))
                                 .toUtf8()
                                 .constData())));
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.shown))) << c.row << log.lines().join('\n').toStdString();
        EXPECT_FALSE(log.contains("secret")) << c.row;
    }
}

// On a pipe, no data at the moment is not the end of the input. A reader that confused the two
// would stop in the middle of a line or report a missing end tag.
TEST_P(ImportSqliteTest, InputFromAPipeWhoseWriterPauses)
{
    plant(*engine);
    const QByteArray file = DbCtlTest::export_file(*engine);
    const std::string expected = DbCtlTest::export_body(*engine);
    DbCtlTest::empty_fresh(*engine);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Pieces cut inside lines; the reader finds the pipe empty between them.
    std::thread writer([&file, fd = fds[1]] {
        // The first six pieces, at offsets 0 to 485, are followed by 30 ms pauses and the rest by
        // 2 ms, which keeps the total time down. A short or failed write leaves the loop, and
        // closing the descriptor then gives the reader its end of file, so it does not wait for
        // more.
        for (qsizetype at = 0; at < file.size(); at += 97) {
            const QByteArray piece = file.mid(at, 97);
            if (::write(fd, piece.constData(), size_t(piece.size())) != piece.size())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(at < 500 ? 30 : 2));
        }
        ::close(fd);
    });
    QFile pipe;
    // AutoCloseHandle passes the read end to the QFile; the write end is closed by the writer
    // thread.
    ASSERT_TRUE(pipe.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    const bool imported = DbCtlTest::import_device(*engine, &pipe);
    // The thread uses file by reference, so it must be finished before the test returns. The pipe
    // object stays open until after the join, so the writer never writes to a pipe without a
    // reader.
    writer.join();
    EXPECT_TRUE(imported);
    EXPECT_EQ(DbCtlTest::export_body(*engine), expected);
}

// One engine is enough here. The tests of ImportTest are not repeated, since googletest registers
// them under the base suite's name.
INSTANTIATE_TEST_SUITE_P(Engines, ImportSqliteTest, ::testing::Values(VDb::Type::Sqlite), DbCtlTest::param_name);

#include "import_fuzz_set.h"

// The seeds of the db_import fuzz target.
TEST(ImportFuzzSeeds, AFailedImportChangesNothing)
{
    // import returns true even for bytes that are no import file, so true does not mean that
    // something was imported. The bytes at the end need an explicit size because they begin with a
    // zero byte; 14 is the 13 written ones plus the literal's closing zero.
    DbCtlTest::ImportFuzzSet set;
    const QList<QByteArray> seeds = set.seeds();
    for (const QByteArray& seed : seeds)
        EXPECT_TRUE(set.import(seed)) << seed.toStdString();
    // Random-looking bytes too.
    EXPECT_TRUE(set.import(QByteArray("\x00\xff>>>HEADER\n\x80", 14)));
}
