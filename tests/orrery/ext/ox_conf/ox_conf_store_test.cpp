// The configuration store and its schema on SQLite, PostgreSQL and MariaDB.

#include "conf_test_support.h"

#include <QUuid>

#include <chrono>
#include <future>
#include <thread>

using namespace conftest;

namespace {

using ConfID = VornPHPX::IConfig::ConfID_t;

// Records every id that `changed` carries, on the emitting thread.
struct ChangeLog {
    // The lambda keeps `this`, and the connection lasts as long as the store, so the log must stay
    // where it is and the store must not emit after the log's scope ends. `ids` has no lock: the
    // writes it watches have to come from one thread.
    explicit ChangeLog(VornPHPX::IConfig* store)
    {
        QObject::connect(store, &VornPHPX::IConfig::changed, store, [this](ConfID id) { ids.append(id); },
                         Qt::DirectConnection);
    }
    QList<ConfID> ids;
};

// One call of the getValues() callback. A missing key arrives with an invalid `value` and empty
// `json`.
struct Delivered {
    QString ns;
    QString key;
    QVariant value;
    QByteArray json;
};

// Runs the store directly, without the session layer. Tests open the store themselves, since some
// first have to create older tables for it to find.
class ConfStore : public StoreFixture
{
protected:
    // Collects what getValues() delivers; std::nullopt means no filter on that part. `id`, if
    // given, receives the returned configuration id, which is 0 when the request is refused.
    QList<Delivered> values(const std::optional<QString>& ns, const std::optional<QString>& key, ConfID* id = nullptr)
    {
        QList<Delivered> out;
        const ConfID cid = store->getValues(
            [&out](const QString& n, const QString& k, const QVariant& v, const QByteArray& j) {
                out.append({n, k, v, j});
            },
            ns, key);
        if (id)
            *id = cid;
        return out;
    }

    // Gives 65536 bytes, one more than a MySQL BLOB or TEXT column can hold. As 131 is odd, each
    // run of 256 bytes contains every byte value, zero included (it starts 7, 138, 13), so cutting
    // at a NUL or converting the text encoding would show.
    static QByteArray big_bytes()
    {
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131 + 7) % 256);
        return bytes;
    }
};

TEST_P(ConfStore, NewDatabaseGetsSchemaUuidAndIdZero)
{
    open_store();
    EXPECT_EQ(scalar("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'").toString(), "2.1");
    // A new database is created at the current version directly and does not pass through the
    // upgrade steps.
    EXPECT_FALSE(log.contains("Upgrading Orrery Config database schema"));
    EXPECT_EQ(log.count("Generated new system UUID"), 1);

    const QString uuid = store->systemUuid();
    // 36 characters are 32 hex digits and four hyphens, so the braces that QUuid::toString() adds
    // by default are not there.
    EXPECT_EQ(uuid.size(), 36);
    EXPECT_EQ(uuid, uuid.toLower());
    EXPECT_FALSE(QUuid::fromString(uuid).isNull());
    EXPECT_EQ(store->confId(), 0u);

    ChangeLog changes(store.get());
    EXPECT_EQ(store->setValue("a", "b", 5), 1u);
    EXPECT_EQ(changes.ids, QList<ConfID>{1u});
}

// Two writes bring the id to 2. After reopen() the same id, UUID and value must come from the
// database.
TEST_P(ConfStore, UuidAndIdSurviveARestart)
{
    open_store();
    const QString uuid = store->systemUuid();
    store->setValue("a", "b", 1);
    store->setValue("a", "c", 2);
    reopen();
    EXPECT_EQ(store->systemUuid(), uuid);
    EXPECT_EQ(store->confId(), 2u);
    EXPECT_TRUE(log.contains("System UUID: '" + uuid.toStdString() + "'"));
    EXPECT_EQ(store->getValue("a", "c"), QVariant(2));
}

TEST_P(ConfStore, PlainValuesRoundTrip)
{
    open_store();
    // The integers need more than 32 bits: -1 << 40 is -1099511627776, and 1 << 63 fits only an
    // unsigned 64-bit type. Hex doubles the 65536 bytes to 131072 characters.
    const QList<QVariant> cases = {
        QVariant(5),
        QVariant(qint64(-1) << 40),
        QVariant(quint64(1) << 63),
        QVariant(true),
        QVariant(2.5),
        QVariant(QStringLiteral("grüße")),
        QVariant(QVariantList{1, "x"}),
        QVariant(QStringList{"p", "q"}),
        QVariant(big_bytes()),                            // 64 KiB
        QVariant(QString::fromLatin1(big_bytes().toHex())), // 128 KiB of text
    };
    for (int i = 0; i < cases.size(); ++i) {
        const QString key = QStringLiteral("k%1").arg(i);
        ASSERT_NE(store->setValue("plain", key, cases[i]), 0u) << i << log.all();
        const auto back = store->getValue("plain", key);
        ASSERT_TRUE(back) << i;
        // QVariant compares numbers across types, so an int returned as a 64-bit integer would
        // still pass the value check below.
        EXPECT_EQ(back->typeId(), cases[i].typeId()) << i;
        EXPECT_EQ(*back, cases[i]) << i;
        // A plain value has no JSON text, but the entry exists.
        const auto json = store->getJsonValue("plain", key);
        ASSERT_TRUE(json);
        EXPECT_TRUE(json->isEmpty());
    }
    // Overwriting keeps one row.
    store->setValue("plain", "k0", 6);
    EXPECT_EQ(store->getValue("plain", "k0"), QVariant(6));
    EXPECT_EQ(store->keys("plain")->count("k0"), 1);
}

TEST_P(ConfStore, JsonAndPlainValuesReplaceEachOther)
{
    open_store();
    // Base64 turns 65536 bytes into 87384 characters, and the brackets and quotes make it 87388,
    // again beyond a 65535-byte text column.
    QByteArray big_json = "[\"" + big_bytes().toBase64() + "\"]";
    ASSERT_NE(store->setJsonValue("a", "big", big_json), 0u) << log.all();
    EXPECT_EQ(store->getJsonValue("a", "big"), big_json);

    store->setValue("a", "b", 5);
    store->setJsonValue("a", "b", "[1]");
    // Two levels of absence: the optional is set because the entry exists, but the QVariant in it
    // is invalid because the entry now holds JSON text.
    const auto plain = store->getValue("a", "b");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->isValid());
    const auto list = values("a", "b");
    ASSERT_EQ(list.size(), 1);
    EXPECT_FALSE(list[0].value.isValid());
    EXPECT_EQ(list[0].json, "[1]");

    // A null value clears both columns.
    store->setValue("a", "b", QVariant());
    EXPECT_FALSE(store->getValue("a", "b")->isValid());
    EXPECT_TRUE(store->getJsonValue("a", "b")->isEmpty());
}

TEST_P(ConfStore, ReadsOfMissingEntriesAndFilters)
{
    open_store();
    EXPECT_FALSE(store->getValue("none", "x"));
    EXPECT_TRUE(log.contains("No CONF value with key 'x' in namespace 'none'"));
    EXPECT_FALSE(store->getJsonValue("none", "x"));
    // An unknown namespace gives an empty list, not an empty optional; the comparison would fail
    // on the latter.
    EXPECT_EQ(store->keys("none"), QStringList());
    EXPECT_EQ(store->namespaces(), QStringList());

    store->setValue("n1", "a", 1);
    store->setValue("n1", "b", 2);
    store->setValue("n2", "a", 3);
    store->setValue("", "", 4); // empty names are names too
    QStringList names = *store->namespaces();
    // Sorted here so that the test does not depend on the order in which the store returns names.
    names.sort();
    EXPECT_EQ(names, (QStringList{"", "n1", "n2"}));

    ConfID id = 0;
    EXPECT_EQ(values(std::nullopt, std::nullopt, &id).size(), 4);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(values("n1", std::nullopt).size(), 2);

    // One key asked for is always delivered, without a value when missing.
    const auto missing = values("n1", "zzz", &id);
    ASSERT_EQ(missing.size(), 1);
    EXPECT_EQ(missing[0].ns, "n1");
    EXPECT_EQ(missing[0].key, "zzz");
    EXPECT_FALSE(missing[0].value.isValid());
    EXPECT_TRUE(missing[0].json.isEmpty());
    EXPECT_EQ(id, 4u);

    // A refused request delivers nothing and returns 0, which differs from the 4 that a successful
    // read returns here.
    EXPECT_TRUE(values(std::nullopt, "a", &id).isEmpty());
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(log.contains("A 'key' without a 'namespace' is not allowed"));
}

TEST_P(ConfStore, BatchesCommitOnceOrNotAtAll)
{
    open_store();
    ChangeLog changes(store.get());

    // An empty batch still takes a new id.
    EXPECT_EQ(store->setValues(Conf::ConfigImpl::EntryProducer([](QString&, QString&, QVariant&, QByteArray&) {
                  return 0;
              })),
              1u);
    EXPECT_EQ(changes.ids.size(), 1);

    // A failure at the third entry stores nothing.
    int n = 0;
    // The producer has handed over entries 1 and 2 before it fails on its third call. The result
    // 0, the unchanged id, the missing signal and the empty namespace together show that the whole
    // batch was undone.
    EXPECT_EQ(store->setValues(Conf::ConfigImpl::EntryProducer([&n](QString& ns, QString& key, QVariant& v, QByteArray&) {
                  if (++n == 3)
                      return -1;
                  ns = "batch";
                  key = QString::number(n);
                  v = n;
                  return 1;
              })),
              0u);
    EXPECT_EQ(store->confId(), 1u);
    EXPECT_EQ(changes.ids.size(), 1);
    EXPECT_EQ(store->keys("batch"), QStringList());

    // Value and JSON text together: the value wins, the batch goes on.
    n = 0;
    // A FillCallback returns a bool, true for an entry and false for the end, so unlike an
    // EntryProducer it has no way to report failure.
    EXPECT_EQ(store->setValues(VornPHPX::IConfig::FillCallback([&n](QString& ns, QString& key, QVariant& v, QByteArray& json) {
                  if (++n > 2)
                      return false;
                  // The arguments must be empty again at the second call, or an entry could
                  // inherit what the previous one left in them.
                  EXPECT_FALSE(v.isValid());
                  EXPECT_TRUE(json.isEmpty());
                  ns = "batch";
                  key = QString::number(n);
                  v = n;
                  json = "[0]";
                  return true;
              })),
              2u);
    EXPECT_TRUE(log.contains("Both CONF value and json value are given; using the CONF value"));
    EXPECT_EQ(store->getValue("batch", "2"), QVariant(2));
    EXPECT_TRUE(store->getJsonValue("batch", "2")->isEmpty());
    // Two signals in all: one for the empty batch and one for this batch of two entries, none for
    // the failed one.
    EXPECT_EQ(changes.ids.size(), 2);
}

TEST_P(ConfStore, IdWrapsFromMaximumToOne)
{
    open_store();
    store->setValue("a", "b", 1);
    // Writes the largest 32-bit id, 2^32 - 1, straight into the table. The store is reopened
    // afterwards so that it takes up the changed row.
    VDb::Query(connection()).exec("UPDATE {prefix}_properties SET value='4294967295' WHERE {prop_key}='id'",
                                  handler->vars());
    reopen();
    EXPECT_EQ(store->confId(), 4294967295u);
    // The id after 4294967295 is 1, not 0, because 0 is what setValue() returns on failure and
    // what a store without writes reports.
    EXPECT_EQ(store->setValue("a", "b", 2), 1u);
    EXPECT_EQ(Conf::ConfigImpl::following(0), 1u);
}

// One thread makes 200 writes while the main thread keeps reading, with the id used to check that
// what is read never goes back in time.
TEST_P(ConfStore, WriterThreadAndMainThreadReaderRunTogether)
{
    open_store();
    constexpr int rounds = 200;
    // std::launch::async forces a thread of its own; with the default policy the work could be
    // deferred and wait_for() would never report it ready.
    auto writer = std::async(std::launch::async, [this] {
        int ok = 0;
        for (int i = 0; i < rounds; ++i)
            ok += store->setValue("t", QStringLiteral("k%1").arg(i % 10), i) != 0 ? 1 : 0;
        // The worker's own pooled connection goes with it.
        handler->remove_connection(handler->connection(QString()));
        return ok;
    });
    int reads = 0;
    // A wait of zero seconds only polls the writer. The cap on reads ends the loop even if the
    // writer hangs, and the longer wait below then decides.
    while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready && reads < 100000) {
        const ConfID before = store->confId();
        ConfID seen = 0;
        values("t", std::nullopt, &seen);
        // `before` is taken ahead of the read, so a read that succeeds may see the same id or a
        // later one but no earlier one; 0 is accepted too.
        EXPECT_TRUE(seen == 0 || seen >= before);
        ++reads;
    }
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "writer stuck";
    EXPECT_EQ(writer.get(), rounds);
    // Each write takes one id, so 200 rounds end at 200, while i % 10 spreads them over just ten
    // keys.
    EXPECT_EQ(store->confId(), ConfID(rounds));
    EXPECT_EQ(store->keys("t")->size(), 10);
}

// Builds the tables of an older version by hand, with small column types, and lets open_store()
// bring them up to 2.1.
TEST_P(ConfStore, UpgradesFromOlderSchemas)
{
    VDb::Connection c = connection();
    const auto& vars = handler->vars();
    auto exec = [&](const QString& sql) { VDb::Query(c).exec(sql, vars); };
    // The key columns are called differently on SQLite and on the servers, so the hand-written
    // statements have to follow the engine.
    const QString key = is(Type::Sqlite) ? "key" : "prop_key";
    const QString vkey = is(Type::Sqlite) ? "key" : "value_key";
    exec("CREATE TABLE {prefix}_properties (" + key + " VARCHAR(32) NOT NULL PRIMARY KEY, value TEXT)");
    exec("CREATE TABLE {prefix}_namespaces (id {serial}, namespace VARCHAR(255) NOT NULL)");
    exec("CREATE TABLE {prefix}_values (id {serial}, namespace_id {bigint} NOT NULL, " + vkey +
         " VARCHAR(255) NOT NULL, value {tinyblob}, json_value TEXT)");
    // SQLite starts at 1.0 and takes two steps, to 2.0 and then 2.1. The servers start at 2.0, as
    // an upgrade from 1.0 is refused there.
    const QString version = is(Type::Sqlite) ? "1.0" : "2.0";
    exec("INSERT INTO {prefix}_properties (" + key + ", value) VALUES ('SCHEMA_VERSION', '" + version + "')");
    if (is(Type::Sqlite)) {
        // These named indexes belong to the old SQLite tables; the count of idx_conf_ names below
        // must be 0 after the upgrade.
        exec("CREATE UNIQUE INDEX idx_conf_namespaces_namespace ON {prefix}_namespaces (namespace)");
        exec("CREATE UNIQUE INDEX idx_conf_values_namespace_key ON {prefix}_values (namespace_id, key)");
    }

    open_store();
    EXPECT_EQ(scalar("SELECT value FROM {prefix}_properties WHERE " + key + "='SCHEMA_VERSION'").toString(), "2.1");
    EXPECT_TRUE(log.contains("Upgrading Orrery Config database schema from " + version.toStdString() + " to 2.1"));
    EXPECT_TRUE(log.contains("Orrery Config database schema version is upgraded to 2.1"));
    if (is(Type::Sqlite)) {
        EXPECT_EQ(log.count("Upgraded Orrery Config database schema to version"), 2);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_conf_%'").toInt(), 0);
    }
    if (is(Type::Mysql)) {
        // Asks the server for the actual column type, because the version row alone would not
        // prove that the columns were widened.
        auto column_type = [&](const char* column) {
            return scalar(QStringLiteral("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
                                         "AND TABLE_NAME='%1_values' AND COLUMN_NAME='%2'")
                              .arg(handler->prefix(), column))
                .toString()
                .toLower();
        };
        EXPECT_EQ(column_type("json_value"), "mediumtext");
        EXPECT_EQ(column_type("value"), "longblob");
    }
    // The upgraded tables hold a 64 KiB value.
    ASSERT_NE(store->setValue("a", "big", big_bytes()), 0u) << log.all();
    EXPECT_EQ(store->getValue("a", "big"), QVariant(big_bytes()));
}

// The properties table with its version row is all that is created, as the version alone must lead
// to the refusal.
TEST_P(ConfStore, RefusesUnknownVersionsAndOldServerSchemas)
{
    const QString key = is(Type::Sqlite) ? "key" : "prop_key";
    VDb::Query(connection()).exec("CREATE TABLE {prefix}_properties (" + key + " VARCHAR(32) NOT NULL PRIMARY KEY, value TEXT)",
                                  handler->vars());
    // 2.2 is newer than the 2.1 this code upgrades to, while 1.0 is an old version that has an
    // upgrade path on SQLite but none on the servers.
    const QString version = is(Type::Sqlite) ? "2.2" : "1.0";
    VDb::Query(connection())
        .exec("INSERT INTO {prefix}_properties (" + key + ", value) VALUES ('SCHEMA_VERSION', '" + version + "')",
              handler->vars());
    // upgrade() is called directly, so the refusal can be read from its return value without
    // opening a store.
    EXPECT_FALSE(Conf::DbSchema::upgrade(handler));
    if (is(Type::Sqlite))
        EXPECT_TRUE(log.contains("Unsupported database schema version 2.2"));
    else
        EXPECT_TRUE(log.contains(fmt::format("Unsupported database type {} for upgrading schema version from 1.0 to 2.0",
                                             VDb::type_name(GetParam()))));
}

// Every test above runs once per engine; where the engines differ, the test asks is(Type::...) in
// its body.
INSTANTIATE_TEST_SUITE_P(Engines, ConfStore, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
