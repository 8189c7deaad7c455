/*
 * Puts the session plug-in's start-up through user tables in various states (fresh, already set
 * up, of an older version, of an unknown one) on three database engines, and checks by SQL and by
 * the captured log what it stored, upgraded or refused. A test prepares the tables through the
 * fixture's database, then calls start(), which builds a plug-in and returns whether it came up.
 * restart() must stand between two starts, so that the next plug-in meets only what the last one
 * stored. A log capture is made just before the start whose lines it has to show.
 */
#include "ox_sess_harness.h"

#include <ox_sess_args.h>
#include <ox_sess_db.h>
#include <ox_sess_usermanager.h>

#include <QSqlRecord>

#include <vcrypto.h>

using namespace OxSessTest;

namespace {

class Schema : public testing::TestWithParam<Engine>
{
protected:
    void SetUp() override
    {
        // Cleared before each test, so that a value inherited from the shell cannot change the
        // outcome.
        qunsetenv(Session::UserDbSchema::k_password_env);
        db = std::make_unique<Database>(GetParam());
        if (!db->available())
            GTEST_SKIP() << "no test server for this engine (see tests/services/start.sh)";
    }

    bool start()
    {
        // The new plug-in is built before the assignment destroys an old one, so without restart()
        // in between two would be alive at once.
        plugin = std::make_unique<Plugin>(args);
        return plugin->start();
    }

    void restart()
    {
        plugin.reset();
        db->restart();
    }

    // The tables of an older version that the current start-up does not create itself: the
    // properties with the given version, and users without the lockout columns.
    void create_old_schema(const char* version)
    {
        const bool sqlite = GetParam() == Engine::Sqlite;
        // add_old_user() gives no id, so the column has to number itself; in SQLite an INTEGER
        // PRIMARY KEY does so without a further keyword.
        const QString serial = sqlite                          ? QStringLiteral("INTEGER PRIMARY KEY")
                               : GetParam() == Engine::Mysql ? QStringLiteral("BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT")
                                                             : QStringLiteral("BIGSERIAL PRIMARY KEY");
        const QString boolean = sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BOOLEAN");
        // KEY is a reserved word in MySQL and could not stand there unquoted.
        const QString key = sqlite ? QStringLiteral("key") : QStringLiteral("prop_key");
        db->exec(QStringLiteral("CREATE TABLE {t}_properties (%1 VARCHAR(32) NOT NULL PRIMARY KEY, value TEXT)").arg(key));
        db->exec(QStringLiteral("INSERT INTO {t}_properties (%1, value) VALUES ('SCHEMA_VERSION', :v)").arg(key),
                 {{QStringLiteral(":v"), QString::fromLatin1(version)}});
        db->exec(QStringLiteral("CREATE TABLE {t}_users (id %1, is_default %2 NOT NULL DEFAULT FALSE, "
                                "is_disabled %2 NOT NULL DEFAULT FALSE, name VARCHAR(255) NOT NULL, "
                                "hash VARCHAR(255), comment TEXT)")
                     .arg(serial, boolean));
    }

    void add_old_user(const QString& name, const QVariant& hash)
    {
        db->exec(QStringLiteral("INSERT INTO {t}_users (name, hash) VALUES (:n, :h)"),
                 {{QStringLiteral(":n"), name}, {QStringLiteral(":h"), hash}});
    }

    // Returned as a QVariant so that a caller can tell NULL from an empty text.
    QVariant hash_of(const QString& name)
    {
        return db->scalar(QStringLiteral("SELECT hash FROM {t}_users WHERE name=:n"), {{QStringLiteral(":n"), name}});
    }

    // Asks the Qt driver rather than a catalogue table, which differs by engine; a missing table
    // gives an empty record and so false.
    bool has_column(const char* column)
    {
        return db->connection().record(db->table("users")).contains(QString::fromLatin1(column));
    }

    std::unique_ptr<Database> db;
    Session::Args args;
    // Declared last and so destroyed first, while the arguments and the database still exist.
    std::unique_ptr<Plugin> plugin;
};

} // namespace

TEST_P(Schema, SecondStartChangesNothingAndRepairsDefaults)
{
    ASSERT_TRUE(start());
    const quint32 admin_group =
        db->scalar(QStringLiteral("SELECT id FROM {t}_groups WHERE name='admin'")).toUInt();
    db->set_permissions(admin_group, QStringLiteral("mon"), 4);
    // The old id is kept to show below that the row was inserted anew, so that the rights read by
    // the new id cannot be left over from the old one.
    const qint64 kite = db->scalar(QStringLiteral("SELECT id FROM {t}_services WHERE name='kite'")).toLongLong();
    db->exec(QStringLiteral("DELETE FROM {t}_services WHERE name='kite'"));
    restart();

    LogCapture log;
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("Default user 'admin' ID 1"));
    EXPECT_TRUE(log.contains("Default group 'admin' ID "));
    EXPECT_TRUE(log.contains("User with ID 1 already belongs to the group with ID "));
    EXPECT_FALSE(log.contains("Upgrading"));
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_users")).toInt(), 1);
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_user_groups")).toInt(), 1);
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_properties")).toInt(), 1);

    // The removed service is back under a new id with full rights; the lowered one stays lowered.
    const qint64 new_kite = db->scalar(QStringLiteral("SELECT id FROM {t}_services WHERE name='kite'")).toLongLong();
    EXPECT_NE(new_kite, kite);
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT permissions FROM {t}_permissions WHERE service_id=:s"),
                         {{QStringLiteral(":s"), new_kite}})
                  .toInt(),
              7);
    // The query names no group, so it speaks for the admin group only while no other group has
    // rights on this service.
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT p.permissions FROM {t}_permissions p INNER JOIN {t}_services s "
                                        "ON s.id=p.service_id WHERE s.name='mon'"))
                  .toInt(),
              4);
}

TEST_P(Schema, UpgradeFrom20RehashesLegacyPasswordsAndIsSafeToRepeat)
{
    create_old_schema("2.0");
    add_old_user(QStringLiteral("legacy"), sha256_hex(QStringLiteral("old-pw")));
    // The current form hashes the hex digest, not the password itself, so the upgrade can convert
    // a legacy row without knowing the password.
    const QString modern = QString::fromStdString(*VCrypto::hash_password(sha256_hex(QStringLiteral("new-pw")).toStdString()));
    add_old_user(QStringLiteral("modern"), modern);
    add_old_user(QStringLiteral("nopw"), QVariant(QMetaType(QMetaType::QString)));
    // A run that stopped after the first column was added, before it stored the new version.
    db->exec(QStringLiteral("ALTER TABLE {t}_users ADD COLUMN is_locked %1 NOT NULL DEFAULT FALSE")
                 .arg(GetParam() == Engine::Sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BOOLEAN")));

    LogCapture log;
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("Upgrading Orrery User database schema from version 2.0 to version 2.1"));
    EXPECT_TRUE(log.contains("Orrery User database schema version is upgraded to 2.1"));
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT value FROM {t}_properties")).toString(), QStringLiteral("2.1"));
    // This column was there before the start, so the upgrade had to pass over it and still add the
    // other two.
    EXPECT_TRUE(has_column("is_locked"));
    EXPECT_TRUE(has_column("last_failed_login_sec"));
    EXPECT_TRUE(has_column("failed_count"));

    // A hex digest starts with 0-9 or a-f, so a leading '$' shows that the value was replaced.
    EXPECT_TRUE(hash_of(QStringLiteral("legacy")).toString().startsWith(QLatin1Char('$')));
    // Compared in full, since hashing it a second time would lock the user out.
    EXPECT_EQ(hash_of(QStringLiteral("modern")).toString(), modern);
    EXPECT_TRUE(hash_of(QStringLiteral("nopw")).isNull());

    VornPHPX::Auth::Request request(new VornPHPX::Auth::RequestData);
    request->user = QStringLiteral("legacy");
    request->token = QStringLiteral("old-pw");
    EXPECT_TRUE(std::holds_alternative<VornPHPX::Auth::User>(plugin->users->authenticate(request)));
}

TEST_P(Schema, UnknownVersionsStopTheStart)
{
    // Read as a number, "2.10" would equal the known 2.1; it must be refused as a different
    // version.
    for (const char* version : {"3.0", "2.10"}) {
        SCOPED_TRACE(version);
        // The helper uses a plain CREATE TABLE, which would fail on the tables left by the
        // previous round.
        db->exec(QStringLiteral("DROP TABLE IF EXISTS {t}_properties"));
        db->exec(QStringLiteral("DROP TABLE IF EXISTS {t}_users"));
        create_old_schema(version);
        LogCapture log;
        EXPECT_FALSE(start());
        EXPECT_TRUE(log.contains(std::string("Unexpected database schema version ") + version));
        restart();
    }
}

TEST_P(Schema, Version10IsUpgradedOnSqliteOnly)
{
    create_old_schema("1.0");
    // The upgrade has to drop this index, as the last check of the test confirms.
    if (GetParam() == Engine::Sqlite)
        db->exec(QStringLiteral("CREATE UNIQUE INDEX idx_user_users_name ON {t}_users (name)"));
    LogCapture log;
    if (GetParam() != Engine::Sqlite) {
        EXPECT_FALSE(start());
        const char* name = GetParam() == Engine::Psql ? "psql" : "mysql";
        EXPECT_TRUE(log.contains(std::string("Unsupported database type ") + name +
                                 " for upgrading schema version from 1.0 to 2.0"));
        // Nothing was stored: the database stays at 1.0.
        EXPECT_EQ(db->scalar(QStringLiteral("SELECT value FROM {t}_properties")).toString(), QStringLiteral("1.0"));
        return;
    }
    // The upgrade goes in two steps, 1.0 to 2.0 and then 2.0 to 2.1, and each logs its own line.
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.contains("Upgraded Orrery User database schema to 2.0"));
    EXPECT_TRUE(log.contains("Upgraded Orrery User database schema to 2.1"));
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_user_users_name'")).toInt(),
              0);
}

// Four tests on three engines give twelve cases; those whose server is not running are skipped,
// not failed.
INSTANTIATE_TEST_SUITE_P(Engines, Schema, testing::Values(Engine::Sqlite, Engine::Psql, Engine::Mysql), engine_name);
