// The library against real SQLite, PostgreSQL and MariaDB databases. A server engine is skipped
// when its test environment (ORRERY_TEST_PG_*, ORRERY_TEST_MYSQL_*) is absent.

#include "vdb_test_support.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QThread>

#include <atomic>
#include <thread>

using namespace vdbtest;
using VDb::Type;

namespace {

class VdbEngine : public ::testing::TestWithParam<Type>
{
protected:
    QTemporaryDir tmp;
    LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    QString global_prefix;

    void SetUp() override
    {
        if (!add_engine_directives(config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        // Tables of every test start with their own global prefix, so parallel runs never meet.
        global_prefix = unique_name("vt");
        config.add_value("database_prefix", global_prefix);
        ASSERT_TRUE(VDb::Manager::init(config, unique_name("E"), &manager)) << log.all();
    }

    void TearDown() override
    {
        if (!manager || GetParam() == Type::Sqlite)
            return;
        try {
            drop_own_tables();
        } catch (const VException& e) {
            ADD_FAILURE() << "cleanup: " << e.what();
        }
    }

    bool is(Type t) const { return GetParam() == t; }

    VDb::Handler* handler(const char* name)
    {
        VDb::Handler* h = manager->handler(name);
        if (!h)
            h = manager->create_handler(name, std::nullopt);
        EXPECT_NE(h, nullptr);
        return h;
    }

    static QVariant scalar(const VDb::Connection& c, const QString& sql, const VDb::Query::Vars& vars = {})
    {
        VDb::Query q(c);
        q.exec(sql, vars);
        return q.next() ? q.value(0) : QVariant();
    }

    static QList<QVariant> column(VDb::Query& q)
    {
        QList<QVariant> values;
        while (q.next())
            values.append(q.value(0));
        return values;
    }

    void drop_own_tables()
    {
        VDb::Connection c = handler("cleanup")->connection("cleanup");
        const QString schema = is(Type::Psql) ? "current_schema()" : "DATABASE()";
        for (const char* kind : {"VIEW", "BASE TABLE"}) {
            VDb::Query q(c);
            q.prepare(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = %1 "
                                     "AND table_type = :kind AND table_name LIKE :pattern")
                          .arg(schema));
            q.bind(":kind", kind).bind(":pattern", global_prefix + "%").exec();
            QStringList names;
            while (q.next())
                names << q.value(0).toString();
            for (const QString& name : names)
                VDb::Query(c).exec(QStringLiteral("DROP %1 %2").arg(kind == std::string("VIEW") ? "VIEW" : "TABLE", name));
        }
    }

    // The id of the server session behind a connection.
    qint64 backend_id(const VDb::Connection& c)
    {
        return scalar(c, is(Type::Psql) ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()").toLongLong();
    }

    // Ends the server session `id` from the connection `killer` and waits until it is gone.
    void kill_backend(const VDb::Connection& killer, qint64 id)
    {
        const QString ids = QString::number(id);
        if (is(Type::Psql))
            scalar(killer, "SELECT pg_terminate_backend(" + ids + ")");
        else
            VDb::Query(killer).exec("KILL " + ids);
        const QString alive = is(Type::Psql) ? "SELECT count(*) FROM pg_stat_activity WHERE pid = " + ids
                                             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + ids;
        QElapsedTimer timer;
        timer.start();
        while (scalar(killer, alive).toInt() != 0 && timer.elapsed() < 10000)
            QThread::msleep(20);
    }

    // Waits until the server session in `backend` waits for a lock, or until `outcome` is set (the
    // statement went through without waiting), asking from the connection `watch`.
    void await_lock_wait(const VDb::Connection& watch, const std::atomic<qint64>& backend,
                         const std::atomic<int>& outcome)
    {
        const auto waits = [&] {
            if (backend == 0)
                return false;
            const QString id = QString::number(backend.load());
            return scalar(watch, is(Type::Psql) ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + id +
                                                      " AND wait_event_type = 'Lock'"
                                                : "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE "
                                                  "trx_mysql_thread_id = " + id + " AND trx_state = 'LOCK WAIT'")
                       .toInt() == 1;
        };
        // MariaDB renews its view of the transactions only when it was not read for 0.1 s.
        const ulong poll_ms = is(Type::Mysql) ? 150 : 10;
        QElapsedTimer waited;
        waited.start();
        while (outcome == 0 && !waits() && waited.elapsed() < 60000)
            QThread::msleep(poll_ms);
    }
};

TEST_P(VdbEngine, InitStatementsRunInNameOrderWithTypeVariables)
{
    VDb::Handler* h = handler("items");
    const VDb::NamedStatement init_any[] = {
        {"10", "INSERT INTO {prefix}_log (step) VALUES ('any ten')"},
        {"00", "CREATE TABLE {if not exists} {prefix}_log (id {serial}, step VARCHAR(20), flag {boolean}, "
               "big {bigint}, d {double}, bin {tinyblob}, txt {mediumtext})"},
        {"01", "INSERT INTO {prefix}_log {default values}"},
        {"02", "CREATE INDEX {if not exists} {prefix}_log_step ON {prefix}_log (step)"},
        {"03", "{create view} {prefix}_steps AS SELECT step FROM {prefix}_log"},
        {nullptr, nullptr}};
    const VDb::NamedStatement init_typed[] = {{"10", "INSERT INTO {prefix}_log (step) VALUES ('typed ten')"},
                                              {nullptr, nullptr}};
    h->add_init_statements(init_any, Type::Any).add_init_statements(init_typed, GetParam());
    h->init("init");
    EXPECT_TRUE(log.contains(fmt::format("DB handler {}.items initialized", manager->instance_name().toStdString())));

    VDb::Connection c = h->connection("main");
    VDb::Query q(c);
    q.exec("SELECT step FROM {prefix}_steps", {{"{prefix}", h->prefix()}});
    QStringList steps;
    while (q.next())
        steps << (q.value(0).isNull() ? "<null>" : q.value(0).toString());
    steps.sort();
    EXPECT_EQ(steps, (QStringList{"<null>", "typed ten"}));

    // The schema again: existing index and view pass (MySQL through the ignored error 1061).
    log.clear();
    h->add_init_statements(init_any + 3, Type::Any);
    h->init("init");
    EXPECT_EQ(log.contains("Ignoring the error"), is(Type::Mysql));
    log.clear();
    h->init("init"); // forgotten after a successful run
    EXPECT_FALSE(log.contains("Executing"));

    // Every type variable holds the values it names.
    const VDb::NamedStatement named[] = {
        {"put", "INSERT INTO {prefix}_log (step, flag, big, d, bin, txt) VALUES (:step, :flag, :big, :d, :bin, :txt)"},
        {"get", "SELECT flag, big, d, bin, txt FROM {prefix}_log WHERE step = :step"},
        {nullptr, nullptr}};
    h->add_named_statements(named, Type::Any);
    const QByteArray bin("\x00\x01\xfe", 3);
    const QString txt = QString(3000, QChar(u'é'));
    VDb::Query put(c);
    put.prepare_named_query("put")
        .bind(":step", "typed")
        .bind(":flag", true)
        .bind(":big", qint64(1) << 40)
        .bind(":d", 2.5)
        .bind(":bin", bin)
        .bind(":txt", txt)
        .exec();
    VDb::Query get(c);
    get.prepare_named_query("get").bind(":step", "typed").exec();
    ASSERT_TRUE(get.next());
    EXPECT_TRUE(get.value(0).toBool());
    EXPECT_EQ(get.value(1).toLongLong(), qint64(1) << 40);
    EXPECT_DOUBLE_EQ(get.value(2).toDouble(), 2.5);
    EXPECT_EQ(get.value(3).toByteArray(), bin);
    EXPECT_EQ(get.value(4).toString(), txt);
    EXPECT_FALSE(get.lastInsertId().isValid() && get.lastInsertId().toLongLong() < 0);
}

TEST_P(VdbEngine, SharedPropertiesTableAndStatements)
{
    VDb::Handler* h = handler("props");
    h->add_vars({{"{prop_key}", is(Type::Sqlite) ? "key" : "prop_key"}});
    h->add_init_statements(VDb::properties_init_statement, Type::Any);
    h->add_named_statements(VDb::common_named_statements, Type::Any);
    h->init(QString());
    VDb::Connection c = h->connection("main");

    EXPECT_EQ(VDb::Query(c).exec_named_query("ping").next(), true);
    VDb::Query get(c);
    get.exec_named_query("get-schema-version");
    EXPECT_FALSE(get.next());
    VDb::Query(c).prepare_named_query("store-schema-version").bind(":version", "1.0").exec();
    VDb::Query(c).prepare_named_query("update-schema-version").bind(":version", "2.0").exec();
    // The store adds the row only where there is none: run again (after a loss), it changes nothing.
    EXPECT_NO_THROW(VDb::Query(c).prepare_named_query("store-schema-version").bind(":version", "3.0").exec());
    VDb::Query(c).prepare_named_query("store-property").bind(":key", "k").bind(":value", "a").exec();
    VDb::Query(c).prepare_named_query("update-property").bind(":key", "k").bind(":value", "b").exec();

    VDb::Query version(c);
    version.exec_named_query("get-schema-version");
    ASSERT_TRUE(version.next());
    EXPECT_EQ(version.value("value").toString(), "2.0");
    VDb::Query property(c);
    property.prepare_named_query("get-property").bind(":key", "k").exec();
    ASSERT_TRUE(property.next());
    EXPECT_EQ(property.value("value").toString(), "b");
    // The key column is named by the owner's variable.
    EXPECT_EQ(scalar(c, QStringLiteral("SELECT COUNT(*) FROM %1_properties WHERE %2='k'")
                            .arg(h->prefix(), is(Type::Sqlite) ? "key" : "prop_key"))
                  .toInt(),
              1);
}

TEST_P(VdbEngine, ListPlaceholdersAndPerCallVariables)
{
    VDb::Handler* h = handler("nums");
    const VDb::NamedStatement init[] = {{"00", "CREATE TABLE {prefix}_nums (n INTEGER)"}, {nullptr, nullptr}};
    const VDb::NamedStatement named[] = {
        {"add", "INSERT INTO {prefix}_nums (n) VALUES (:n)"},
        {"pick", "SELECT n FROM {prefix}_nums WHERE n IN ({ids}) ORDER BY n {order}"},
        {nullptr, nullptr}};
    h->add_init_statements(init, Type::Any).add_named_statements(named, Type::Any);
    h->init("main");
    VDb::Connection c = h->connection("main");
    for (int n = 1; n <= 5; ++n)
        VDb::Query(c).prepare_named_query("add").bind(":n", n).exec();

    struct Case {
        QVariant value;
        qsizetype placeholders;
        const char* order;
        QList<QVariant> expected;
    };
    const Case cases[] = {
        {QVariantList{2, 4, 5}, 3, "DESC", {5, 4, 2}},
        {3, 1, "ASC", {3}},
        {QVariantList{}, 1, "ASC", {}}, // nothing bound: the placeholder stays null
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.placeholders);
        VDb::Query q(c);
        q.prepare_named_query("pick", {{"{ids}", VDb::Query::list_placeholders(":ids", cs.placeholders)},
                                       {"{order}", cs.order}});
        EXPECT_EQ(q.get_placeholders().size(), cs.placeholders);
        q.bind(":ids...", cs.value).exec();
        QList<QVariant> got;
        while (q.next())
            got.append(q.value(0).toInt());
        EXPECT_EQ(got, cs.expected);
    }
}

TEST_P(VdbEngine, QueryBuilderValuesAreBound)
{
    VDb::Handler* h = handler("issues");
    VDb::Connection c = h->connection("main");
    VDb::Query(c).exec("CREATE TABLE " + h->prefix() + "_issues (id INTEGER, rule_name VARCHAR(40), severity INTEGER)");
    const QList<std::tuple<int, QString, int>> rows = {
        {1, "slow log", -1}, {2, "slow db", 0}, {3, "slow login", 1}, {12, "login", 1}};
    for (const auto& [id, name, severity] : rows)
        VDb::Query(c)
            .prepare("INSERT INTO {t} (id, rule_name, severity) VALUES (:id, :name, :sev)", {{"{t}", h->prefix() + "_issues"}})
            .bind(":id", id)
            .bind(":name", name)
            .bind(":sev", severity)
            .exec();

    auto ids = [&](const VDb::QueryBuilder& b) {
        VDb::Query q(c);
        q.prepare("SELECT id FROM {t} {filter} ORDER BY id", {{"{t}", h->prefix() + "_issues"}, {"{filter}", b.filter()}})
            .bind(b)
            .exec();
        return column(q);
    };
    VDb::QueryBuilder b("WHERE");
    b.and_().lt("id", 10).and_().like("rule_name", "%lo%").and_().in("severity", {-1, 1});
    EXPECT_EQ(ids(b), (QList<QVariant>{1, 3}));
    EXPECT_EQ(ids(VDb::QueryBuilder("WHERE")).size(), 4);
    VDb::QueryBuilder hostile("WHERE");
    hostile.like("rule_name", "x' OR '1'='1");
    EXPECT_TRUE(ids(hostile).isEmpty());
}

TEST_P(VdbEngine, HandlesShareConnectionsByNameAndThread)
{
    VDb::Handler* one = handler("one");
    VDb::Handler* two = handler("two");
    VDb::Connection a1 = one->connection("main");
    VDb::Connection a2 = one->connection("main");
    VDb::Connection b1 = two->connection("main");
    EXPECT_EQ(a1.get(), a2.get());
    EXPECT_EQ(a1.get() == b1.get(), !is(Type::Sqlite)); // SQLite: one file per handler

    VDb::Connection::Transaction t(a1);
    EXPECT_TRUE(a2->in_transaction());
    EXPECT_EQ(b1->in_transaction(), !is(Type::Sqlite));

    QString other_name;
    std::thread([&] {
        VDb::Connection elsewhere = one->connection("main");
        EXPECT_FALSE(elsewhere->in_transaction());
        other_name = elsewhere->name();
    }).join();
    EXPECT_NE(other_name, a1->name());
}

TEST_P(VdbEngine, TransactionsCommitOnlyExplicitly)
{
    VDb::Handler* h = handler("tx");
    const VDb::NamedStatement init[] = {{"00", "CREATE TABLE {prefix}_t (n INTEGER)"}, {nullptr, nullptr}};
    const VDb::NamedStatement named[] = {{"add", "INSERT INTO {prefix}_t (n) VALUES (:n)"},
                                         {"count", "SELECT COUNT(*) FROM {prefix}_t"},
                                         {nullptr, nullptr}};
    h->add_init_statements(init, Type::Any).add_named_statements(named, Type::Any);
    h->init("main");
    VDb::Connection c = h->connection("main");
    VDb::Connection observer = h->connection("observer");
    auto count = [&](const VDb::Connection& conn) {
        VDb::Query q(conn);
        q.exec_named_query("count");
        return q.next() ? q.value(0).toInt() : -1;
    };
    auto add = [&](int n) { VDb::Query(c).prepare_named_query("add").bind(":n", n).exec(); };

    { // left without commit
        VDb::Connection::Transaction t(c);
        add(1);
    }
    EXPECT_EQ(count(c), 0);

    try { // left by an exception
        VDb::Connection::Transaction t(c);
        add(2);
        VDb::Query(c).exec("SELECT * FROM no_such_table_at_all");
    } catch (const VDb::Exception&) {
    }
    EXPECT_EQ(count(c), 0);
    EXPECT_FALSE(c->in_transaction());

    { // committed
        VDb::Connection::Transaction t(c);
        add(3);
        t.commit();
        EXPECT_FALSE(t.active);
        log.clear();
        c->commit(c); // nothing in progress: a warning only
        EXPECT_TRUE(log.contains("has no transaction in progress"));
    }
    EXPECT_EQ(count(observer), 1);

    { // an inner guard does not nest: its commit commits the outer transaction
        VDb::Connection::Transaction outer(c);
        add(4);
        log.clear();
        VDb::Connection::Transaction inner(c);
        EXPECT_TRUE(log.contains("already has a transaction in progress"));
        EXPECT_TRUE(inner.active);
        add(5);
        inner.commit();
        EXPECT_EQ(count(observer), 3);
        log.clear();
    } // the outer guard finds nothing to roll back
    EXPECT_TRUE(log.contains("has no transaction in progress"));
    EXPECT_EQ(count(observer), 3);
}

TEST_P(VdbEngine, UnitsAreTransactionsOrSavepointsThatUndoOnlyTheirOwnRows)
{
    VDb::Handler* h = handler("unit");
    VDb::Connection c = h->connection("main");
    const QString t = h->prefix() + "_t";
    VDb::Query(c).exec("CREATE TABLE " + t + " (n INTEGER NOT NULL)");
    auto add = [&](const char* n) { VDb::Query(c).exec("INSERT INTO " + t + " (n) VALUES (" + QString(n) + ")"); };
    auto count = [&] { return scalar(h->connection("observer"), "SELECT COUNT(*) FROM " + t).toInt(); };

    { // alone: a transaction of its own
        VDb::Connection::Unit unit(c);
        EXPECT_FALSE(unit.is_savepoint());
        add("1");
        unit.commit();
    }
    EXPECT_EQ(count(), 1);
    {
        VDb::Connection::Transaction batch(c);
        { // kept
            VDb::Connection::Unit unit(c);
            EXPECT_TRUE(unit.is_savepoint());
            add("2");
            unit.commit();
        }
        try { // a failing statement (PostgreSQL would spoil the whole transaction without the savepoint)
            VDb::Connection::Unit unit(c);
            add("3");
            add("NULL");
            unit.commit();
        } catch (const VDb::Exception&) {
        }
        { // left without commit, after a nested unit of its own
            VDb::Connection::Unit unit(c);
            VDb::Connection::Unit inner(c);
            add("4");
            inner.commit();
        }
        { // the next unit at the same depth works
            VDb::Connection::Unit unit(c);
            add("5");
            unit.commit();
        }
        EXPECT_EQ(count(), 1); // nothing is visible before the batch commits
        batch.commit();
    }
    EXPECT_EQ(scalar(c, "SELECT SUM(n) FROM " + t).toInt(), 1 + 2 + 5);
}

// A named statement is prepared once per connection and taken over by the next query: what that
// query does not bind is null again, and a second query of the same statement at the same time
// gets one of its own.
TEST_P(VdbEngine, NamedStatementsArePreparedOnceAndKeepNoBindings)
{
    VDb::Handler* h = handler("prepared");
    const VDb::NamedStatement init[] = {{"00", "CREATE TABLE {prefix}_t (n INTEGER, label VARCHAR(20))"},
                                        {nullptr, nullptr}};
    const VDb::NamedStatement named[] = {{"add", "INSERT INTO {prefix}_t (n, label) VALUES (:n, :label)"},
                                         {"all", "SELECT n, label FROM {prefix}_t ORDER BY n"},
                                         {nullptr, nullptr}};
    h->add_init_statements(init, Type::Any).add_named_statements(named, Type::Any);
    h->init("main");
    VDb::Connection c = h->connection("main");
    VDb::Query(c).prepare_named_query("add").bind(":n", 1).bind(":label", "one").exec();
    VDb::Query(c).prepare_named_query("add").bind(":n", 2).exec();
    {
        VDb::Query outer(c);
        outer.prepare_named_query("all").exec();
        QStringList seen;
        while (outer.next()) {
            VDb::Query inner(c);
            inner.prepare_named_query("all").exec();
            int rows = 0;
            while (inner.next())
                ++rows;
            seen << QStringLiteral("%1:%2:%3").arg(outer.value(0).toInt()).arg(outer.value(1).toString()).arg(rows);
        }
        EXPECT_EQ(seen, (QStringList{"1:one:2", "2::2"}));
    }
    EXPECT_TRUE(scalar(c, "SELECT label FROM " + h->prefix() + "_t WHERE n=2").isNull());
}

// The hot path's statements keep their values from run to run rather than clearing them: what a
// run leaves unbound is null all the same, texts bound at rising positions of a new statement keep
// their bytes until the run, and text handed over as UTF-8 is stored as its QString would be.
TEST_P(VdbEngine, PreparedRunsStoreWhatTheyBindAndNullForTheRest)
{
    VDb::Handler* h = handler("hot");
    const VDb::NamedStatement init[] = {
        {"00", "CREATE TABLE {prefix}_t (n INTEGER, a VARCHAR(40), b VARCHAR(40), c VARCHAR(40), d INTEGER)"},
        {nullptr, nullptr}};
    const VDb::NamedStatement named[] = {
        {"add", "INSERT INTO {prefix}_t (n, a, b, c, d) VALUES (:n, :a, :b, :c, :d)"},
        {"get", "SELECT a, b FROM {prefix}_t WHERE n = :n"},
        {nullptr, nullptr}};
    h->add_init_statements(init, Type::Any).add_named_statements(named, Type::Any);
    h->init("main");
    VDb::Connection c = h->connection("main");
    const QString invalid = QString::fromUtf8("x\xff\xfey");
    const QString nonchars = QString(QChar(0xFFFE)) + "x" + QChar(0xFFFF) + QChar(0x00e9);
    {
        VDb::Connection::Transaction transaction(c);
        // Objects of one name share the connection's statement.
        VDb::Prepared(c, "add").bind(0, 1).bind(1, QStringLiteral("alpha")).bind_utf8(2, "beta")
            .bind(3, QStringLiteral("gamma")).bind(4, 7).exec();
        VDb::Prepared(c, "add").bind(0, 2).exec();
        VDb::Prepared(c, "add").bind(0, 3).bind_utf8(1, "x\xff\xfey").bind(2, QStringLiteral("\u00e9t\u00e9"))
            .bind_utf8(3, "\xc3\xa9t\xc3\xa9").exec();
        VDb::Prepared(c, "add").bind(0, 4).bind_null(1).bind(2, QString()).bind(3, QStringLiteral("")).exec();
        VDb::Prepared(c, "add").bind(0, 5).bind(1, nonchars).bind_utf8(2, nonchars.toStdString()).exec();
        transaction.commit();
    }
    // Texts with U+FFFE and U+FFFF read back as bound, by a prepared statement and a query, and are
    // found by equality.
    VDb::Prepared get(c, "get");
    ASSERT_TRUE(get.bind(0, 5).exec().next());
    EXPECT_EQ(get.value(0), QVariant(nonchars));
    EXPECT_EQ(get.value(1), QVariant(nonchars));
    VDb::Query found(c);
    found.prepare(QStringLiteral("SELECT a, b FROM %1_t WHERE a = :a AND b = :a").arg(h->prefix()))
        .bind(QStringLiteral(":a"), nonchars)
        .exec();
    ASSERT_TRUE(found.next());
    EXPECT_EQ(found.value(QStringLiteral("a")), QVariant(nonchars));
    EXPECT_EQ(found.value(1), QVariant(nonchars));
    VDb::Query(c).exec(QStringLiteral("DELETE FROM %1_t WHERE n = 5").arg(h->prefix()));
    QStringList rows;
    VDb::Query all(c);
    all.exec(QStringLiteral("SELECT n, a, b, c, d FROM %1_t ORDER BY n").arg(h->prefix()));
    while (all.next()) {
        QStringList row;
        for (int i = 0; i < 5; ++i)
            row << (all.value(i).isNull() ? QStringLiteral("null") : all.value(i).toString());
        rows << row.join(QLatin1Char('|'));
    }
    EXPECT_EQ(rows, (QStringList{"1|alpha|beta|gamma|7", "2|null|null|null|null",
                                 "3|" + invalid + QString::fromUtf8("|\u00e9t\u00e9|\u00e9t\u00e9|null"),
                                 "4|null|null||null"}));
}

TEST_P(VdbEngine, SqliteTransactionThatReadsFirstStillWritesAfterAnotherCommit)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "a server gives each transaction its own rows to read";
    VDb::Handler* h = handler("immediate");
    VDb::Connection c = h->connection("main");
    const QString t = h->prefix() + "_t";
    VDb::Query(c).exec("CREATE TABLE " + t + " (n INTEGER)");

    std::atomic<bool> other_done{false};
    std::thread other;
    {
        VDb::Connection::Transaction transaction(c);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM " + t).toInt(), 0);
        // Another connection writes meanwhile; it waits for this transaction instead of slipping in
        // between the read and the write below.
        other = std::thread([&] {
            VDb::Connection o = h->connection("other");
            VDb::Query(o).exec("INSERT INTO " + t + " (n) VALUES (1)");
            other_done = true;
        });
        for (int i = 0; i < 20 && !other_done; ++i)
            QThread::msleep(10);
        EXPECT_NO_THROW(VDb::Query(c).exec("INSERT INTO " + t + " (n) VALUES (2)"));
        EXPECT_NO_THROW(transaction.commit());
    }
    other.join();
    EXPECT_EQ(scalar(c, "SELECT SUM(n) FROM " + t).toInt(), 3);
}

TEST_P(VdbEngine, FailedCommitLeavesNoTransactionOpen)
{
    if (is(Type::Mysql))
        GTEST_SKIP() << "MySQL checks constraints per statement; its COMMIT cannot fail this way";
    VDb::Handler* h = handler("fk");
    VDb::Connection c = h->connection("main");
    const QString p = h->prefix();
    if (is(Type::Sqlite))
        VDb::Query(c).exec("PRAGMA foreign_keys=ON");
    VDb::Query(c).exec("CREATE TABLE " + p + "_parent (id INTEGER PRIMARY KEY)");
    VDb::Query(c).exec("CREATE TABLE " + p + "_child (pid INTEGER REFERENCES " + p +
                       "_parent (id) DEFERRABLE INITIALLY DEFERRED)");
    {
        VDb::Connection::Transaction t(c);
        VDb::Query(c).exec("INSERT INTO " + p + "_child (pid) VALUES (99)");
        EXPECT_THROW(t.commit(), VDb::Exception);
        EXPECT_TRUE(t.active);
        EXPECT_FALSE(c->in_transaction());
    }
    // Nothing was kept, and a new transaction can begin on the same connection.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM " + p + "_child").toInt(), 0);
    VDb::Connection::Transaction again(c);
    VDb::Query(c).exec("INSERT INTO " + p + "_parent (id) VALUES (1)");
    again.commit();
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM " + p + "_parent").toInt(), 1);
}

TEST_P(VdbEngine, LostConnectionIsRetriedOutsideATransactionAndThrownInside)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has no server connection to lose";
    VDb::Handler* h = handler("lost");
    VDb::Connection older = h->connection("older");
    VDb::Connection c = h->connection("victim");
    VDb::Connection killer = h->connection("killer");

    // Outside a transaction: SQL text and prepared statements reconnect once and succeed.
    kill_backend(killer, backend_id(c));
    log.clear();
    EXPECT_EQ(scalar(c, "SELECT 7").toInt(), 7);
    EXPECT_TRUE(log.contains("Error when executing a query:")) << log.all();
    // The pooled connections opened before the lost one were flagged and reopen before their next
    // statement; one opened after it may be younger than the loss and is left alone.
    log.clear();
    EXPECT_EQ(scalar(killer, "SELECT 8").toInt(), 8);
    EXPECT_EQ(scalar(older, "SELECT 8").toInt(), 8);
    const std::string flagged = " closed due to connection error flag";
    EXPECT_TRUE(log.contains("DB connection " + older->name().toStdString() + flagged)) << log.all();
    EXPECT_FALSE(log.contains("DB connection " + killer->name().toStdString() + flagged)) << log.all();

    kill_backend(killer, backend_id(c));
    log.clear();
    VDb::Query q(c);
    q.prepare("SELECT :v").bind(":v", 9).exec();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 9);
    EXPECT_TRUE(log.contains("Error when preparing a query:")) << log.all();

    // Inside a transaction: the statement throws and the transaction is gone.
    {
        VDb::Connection::Transaction t(c);
        kill_backend(killer, backend_id(c));
        log.clear();
        try {
            VDb::Query(c).exec("SELECT 1");
            FAIL() << "no exception inside the transaction";
        } catch (const VException& e) {
            EXPECT_NE(dynamic_cast<const VDb::ConnectionLost*>(&e), nullptr) << e.what();
        }
        EXPECT_TRUE(log.contains("transaction aborted"));
        EXPECT_FALSE(c->in_transaction());
        log.clear();
    }
    EXPECT_TRUE(log.contains("has no transaction in progress"));
    EXPECT_EQ(scalar(c, "SELECT 10").toInt(), 10);
}

// A server restart ends every session at once. Each connection reopens at its next transaction,
// flagged by one that found out first or finding out itself: each with its named statements
// prepared anew on the new session, as a storage thread needs for every item after the restart. A
// statement that meets the lost session itself reports the loss as such.
TEST_P(VdbEngine, ConnectionsReopenAfterALossWithTheirStatementsPreparedAnew)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has no server connection to lose";
    VDb::Handler* h = handler("reprepare");
    const VDb::NamedStatement init[] = {{"00", "CREATE TABLE {prefix}_t (n INTEGER)"}, {nullptr, nullptr}};
    const VDb::NamedStatement named[] = {{"add", "INSERT INTO {prefix}_t (n) VALUES (:n)"}, {nullptr, nullptr}};
    h->add_init_statements(init, Type::Any).add_named_statements(named, Type::Any);
    h->init("first");
    VDb::Connection first = h->connection("first");
    VDb::Connection second = h->connection("second");
    VDb::Connection killer = h->connection("killer");
    auto add = [](const VDb::Connection& c, int n) {
        VDb::Connection::Transaction t(c);
        VDb::Query(c).prepare_named_query("add").bind(":n", n).exec();
        t.commit();
    };
    add(first, 1);
    add(second, 2);
    const qint64 first_id = backend_id(first);
    const qint64 second_id = backend_id(second);
    kill_backend(killer, first_id);
    kill_backend(killer, second_id);

    // The kept statement meets the lost session: a loss, not a failure of the row.
    EXPECT_THROW(VDb::Query(first).prepare_named_query("add").bind(":n", 0).exec(), VDb::ConnectionLost);
    for (int n = 3; n <= 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_NO_THROW(add(first, n));
        EXPECT_NO_THROW(add(second, 10 * n));
    }
    EXPECT_EQ(scalar(killer, "SELECT SUM(n) FROM " + h->prefix() + "_t").toInt(), 1 + 2 + 3 + 4 + 5 + 30 + 40 + 50);
}

// A statement prepared before a loss and run after it is prepared anew on the new session with the
// values bound to it, inside a transaction too, which it leaves usable. One whose own run meets the
// loss outside a transaction runs again where a second run is harmless (a read, a write flagged
// so); another write throws and is not run again; inside a transaction every statement throws.
TEST_P(VdbEngine, PreparedStatementsRunAgainAfterALossWhereASecondRunIsHarmless)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has no server connection to lose";
    VDb::Handler* h = handler("rerun");
    const QString t = h->prefix() + "_t";
    VDb::Connection c = h->connection("victim");
    VDb::Connection killer = h->connection("killer");
    VDb::Query(c).exec("CREATE TABLE " + t + " (n INTEGER, s VARCHAR(20))");
    const QString insert = "INSERT INTO " + t + " (n, s) VALUES (:n, :s)";
    auto rows = [&](int n) { return scalar(killer, "SELECT COUNT(*) FROM " + t + " WHERE n = " + QString::number(n)).toInt(); };

    VDb::Query early(c);
    early.prepare(insert).bind(":n", 1).bind(":s", "one");
    kill_backend(killer, backend_id(c));
    EXPECT_EQ(scalar(c, "SELECT 7").toInt(), 7); // finds the loss and reopens
    {
        VDb::Connection::Transaction transaction(c);
        EXPECT_NO_THROW(early.exec());
        EXPECT_NO_THROW(VDb::Query(c).exec("INSERT INTO " + t + " (n, s) VALUES (2, 'two')"));
        EXPECT_NO_THROW(transaction.commit());
    }
    EXPECT_EQ(rows(1), 1);
    EXPECT_EQ(rows(2), 1);

    // A read, a placeholder used twice among them.
    VDb::Query read(c);
    read.prepare("SELECT s FROM " + t + " WHERE n = :n AND s <> :s AND n >= :n").bind(":n", 2).bind(":s", "x");
    kill_backend(killer, backend_id(c));
    log.clear();
    read.exec();
    ASSERT_TRUE(read.next());
    EXPECT_EQ(read.value(0).toString(), "two");
    EXPECT_TRUE(log.contains("Error when executing a query:")) << log.all();

    VDb::Query once(c);
    once.prepare(insert).bind(":n", 3).bind(":s", "three");
    VDb::Query twice(c);
    twice.prepare(insert).bind(":n", 4).bind(":s", "four");
    kill_backend(killer, backend_id(c));
    EXPECT_THROW(once.exec(), VDb::ConnectionLost);
    EXPECT_EQ(rows(3), 0);
    kill_backend(killer, backend_id(c));
    EXPECT_NO_THROW(twice.exec(VDb::ExecPolicy::RunTwiceSafe));
    EXPECT_EQ(rows(4), 1);

    {
        VDb::Connection::Transaction transaction(c);
        VDb::Query inside(c);
        inside.prepare("SELECT s FROM " + t + " WHERE n = :n").bind(":n", 1);
        kill_backend(killer, backend_id(c));
        EXPECT_THROW(inside.exec(), VDb::ConnectionLost);
    }
    EXPECT_EQ(scalar(c, "SELECT 10").toInt(), 10);
}

TEST_P(VdbEngine, StatementsOutsideATransactionRunAgainAfterALockWaitWhereASecondRunIsHarmless)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has one writer and no lock wait that ends a statement";
    VDb::Handler* h = handler("conflict");
    const QString t = h->prefix() + "_t";
    VDb::Connection holder = h->connection("holder");
    VDb::Query(holder).exec("CREATE TABLE " + t + " (n INTEGER PRIMARY KEY, s VARCHAR(40))");
    VDb::Query(holder).exec("INSERT INTO " + t + " (n, s) VALUES (1, 'one')");
    const QString short_wait =
        is(Type::Mysql) ? "SET SESSION innodb_lock_wait_timeout = 1" : "SET lock_timeout = '500ms'";

    // One row held by another transaction; the write waits, fails, and the holder lets go once
    // the log tells that it is run again (or, for a write that may not run twice, once it threw).
    struct Case {
        const char* what;
        QFlags<VDb::ExecPolicy::Flag> flags;
        bool runs_again;
    };
    for (const Case& c : {Case{"a write safe to run twice", VDb::ExecPolicy::RunTwiceSafe, true},
                          Case{"another write", {}, false}}) {
        SCOPED_TRACE(c.what);
        log.clear();
        VDb::Connection::Transaction transaction(holder);
        VDb::Query(holder).exec("UPDATE " + t + " SET s = 'held' WHERE n = 1");
        std::atomic<int> outcome{0}; // 1 done, 2 a retryable error
        std::thread writer([&] {
            VDb::Connection w = h->connection("writer");
            VDb::Query(w).exec(short_wait);
            try {
                VDb::Query(w).prepare("UPDATE " + t + " SET s = :s WHERE n = 1").bind(":s", c.what).exec(c.flags);
                outcome = 1;
            } catch (const VDb::Retryable&) {
                outcome = 2;
            }
        });
        QElapsedTimer waited;
        waited.start();
        while (outcome == 0 && !log.contains("running it again") && waited.elapsed() < 60000)
            QThread::msleep(10);
        transaction.commit();
        writer.join();
        EXPECT_EQ(outcome, c.runs_again ? 1 : 2) << log.all();
        EXPECT_EQ(scalar(holder, "SELECT s FROM " + t + " WHERE n = 1").toString(), c.runs_again ? c.what : "held");
    }
}

// A schema statement that meets the same statement of another session still at work (as a lost
// session's, which the server runs to its end) waits for it; when that one commits, the server's
// catalogue reports the object as a duplicate, and the statement, run again, finds it made.
TEST_P(VdbEngine, SchemaStatementsThatMeetTheSameWorkOfAnotherSessionFindItMade)
{
    if (!is(Type::Psql))
        GTEST_SKIP() << "only PostgreSQL makes tables inside a transaction that another session waits for";
    VDb::Handler* h = handler("race");
    const QString t = h->prefix() + "_t";
    VDb::Connection other = h->connection("other");
    // Outside the transaction: inside one, PostgreSQL shows the sessions' state as it first read it.
    VDb::Connection watch = h->connection("watch");
    VDb::Query(other).exec("CREATE TABLE " + t + " (n INTEGER)");
    const struct {
        const char* what;
        QString sql;
        QString made; // a statement that fails unless the object is there
    } cases[] = {
        {"a table", "CREATE TABLE IF NOT EXISTS " + t + "_made (n INTEGER)", "SELECT COUNT(*) FROM " + t + "_made"},
        {"an index", "CREATE INDEX IF NOT EXISTS " + t + "_n_idx ON " + t + " (n)",
         "SELECT COUNT(*) FROM pg_class WHERE relname = '" + t + "_n_idx'"},
        {"a view", "CREATE OR REPLACE VIEW " + t + "_view AS SELECT n FROM " + t,
         "SELECT COUNT(*) FROM " + t + "_view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VDb::Connection::Transaction transaction(other);
        VDb::Query(other).exec(c.sql);
        std::atomic<qint64> backend{0};
        std::atomic<int> outcome{0}; // 1 done, 2 failed
        std::thread maker([&] {
            VDb::Connection m = h->connection("maker");
            backend = backend_id(m);
            try {
                VDb::Query(m).exec(c.sql);
                outcome = 1;
            } catch (const VDb::Exception&) {
                outcome = 2;
            }
        });
        // The other session commits once the statement waits for it.
        await_lock_wait(watch, backend, outcome);
        transaction.commit();
        maker.join();
        EXPECT_EQ(outcome, 1) << log.all();
        EXPECT_EQ(scalar(other, c.made).toInt(), c.what == std::string("an index") ? 1 : 0);
    }
}

// A start step's lost session may still be committing on the server when the step runs again: the
// new run finds nothing, its insert waits for that commit and meets the row as a duplicate key, and
// one run more finds the row. Without a lost run before it, a duplicate key is the step's own failure.
TEST_P(VdbEngine, StartStepsFindTheRowOfALostRunThatCommitsLate)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has no server session that outlives its connection";
    VDb::Handler* h = handler("step");
    const QString t = h->prefix() + "_seed";
    VDb::Connection late = h->connection("late");
    VDb::Connection watch = h->connection("watch");
    VDb::Query(late).exec("CREATE TABLE " + t + " (k VARCHAR(10) NOT NULL UNIQUE)");
    const QString count = "SELECT COUNT(*) FROM " + t + " WHERE k = 'a'";
    for (const bool after_a_loss : {true, false}) {
        SCOPED_TRACE(after_a_loss ? "after a lost run" : "without one");
        VDb::Query(late).exec("DELETE FROM " + t);
        VDb::Connection::Transaction lost_commit(late);
        VDb::Query(late).exec("INSERT INTO " + t + " (k) VALUES ('a')");
        std::atomic<qint64> backend{0};
        std::atomic<int> runs{0};
        std::atomic<int> outcome{0}; // 1 found the row, 2 stored it, 3 failed
        std::thread starter([&] {
            VDb::Connection c = h->connection("starter");
            backend = backend_id(c);
            try {
                const bool stored = VDb::StartStep("The seed row was not stored").run([&] {
                    if (++runs == 1 && after_a_loss)
                        throw VDb::ConnectionLost("the connection was lost at the commit");
                    VDb::Connection::Transaction transaction(c);
                    if (scalar(c, count).toInt() > 0)
                        return false;
                    VDb::Query(c).exec("INSERT INTO " + t + " (k) VALUES ('a')");
                    transaction.commit();
                    return true;
                });
                outcome = stored ? 2 : 1;
            } catch (const VDb::Exception&) {
                outcome = 3;
            }
        });
        // The lost session commits once the step's insert waits for it.
        await_lock_wait(watch, backend, outcome);
        lost_commit.commit();
        starter.join();
        EXPECT_EQ(outcome, after_a_loss ? 1 : 3) << log.all();
        EXPECT_EQ(runs, after_a_loss ? 3 : 1);
        EXPECT_EQ(scalar(late, count).toInt(), 1);
    }
}

TEST_P(VdbEngine, DuplicateKeysAndIndexes)
{
    VDb::Handler* h = handler("dup");
    VDb::Connection c = h->connection("main");
    const QString t = h->prefix() + "_u";
    VDb::Query(c).exec("CREATE TABLE " + t + " (k VARCHAR(10) NOT NULL UNIQUE, v INTEGER)");
    VDb::Query(c).exec("INSERT INTO " + t + " (k, v) VALUES ('a', 1)");
    try {
        VDb::Query(c).prepare("INSERT INTO " + t + " (k, v) VALUES (:k, 2)").bind(":k", "a").exec();
        FAIL() << "duplicate key accepted";
    } catch (const VDb::Exception& e) {
        if (is(Type::Psql)) {
            EXPECT_EQ(e.native_error_code(), "23505");
        } else if (is(Type::Mysql)) {
            EXPECT_EQ(e.native_error_code(), "1062");
        }
        EXPECT_FALSE(e.native_error_code().isEmpty());
        EXPECT_NE(e.error_type(), 0);
    }
    EXPECT_EQ(scalar(c, "SELECT v FROM " + t).toInt(), 1); // the connection goes on

    const QString create_index = "CREATE INDEX " + t + "_v ON " + t + " (v)";
    VDb::Query(c).exec(create_index);
    EXPECT_THROW(VDb::Query(c).exec(create_index), VDb::Exception);
    log.clear();
    if (is(Type::Mysql)) {
        VDb::Query(c).exec(create_index, {}, VDb::ExecPolicy::IgnoreDupKeyName);
        EXPECT_TRUE(log.contains("Ignoring the error"));
        VDb::Query(c).exec("DROP INDEX " + t + "_x ON " + t, {}, VDb::ExecPolicy::IgnoreCantDropFieldOrKey);
    } else {
        EXPECT_THROW(VDb::Query(c).exec(create_index, {}, VDb::ExecPolicy::IgnoreDupKeyName), VDb::Exception);
        EXPECT_FALSE(log.contains("Ignoring the error"));
    }
}

TEST_P(VdbEngine, ManagerOpensTheEngineFromItsDirectives)
{
    VDb::Handler* h = handler("conf");
    EXPECT_EQ(manager->type(), GetParam());
    EXPECT_EQ(h->type(), GetParam());
    EXPECT_EQ(h->prefix(), global_prefix + "_conf");
    VDb::Connection c = h->connection("main");
    EXPECT_EQ(c.type(), GetParam());
    EXPECT_FALSE(scalar(c, manager->driver()->get_version_query()).toString().isEmpty());

    if (is(Type::Sqlite)) {
        EXPECT_EQ(h->get_db_name(), tmp.path() + "/conf.db");
        EXPECT_TRUE(QFile::exists(h->get_db_name()));
        return;
    }
    EXPECT_EQ(h->get_db_name(), config.get_value("database.dbname", ""));
    EXPECT_TRUE(manager->get_dsn().contains("port=" + config.get_value("database.port", "")));

    // A wrong password fails the opening with the server's error.
    VornPHPX::ConfigFile wrong = config;
    wrong.add_value("database.password", "not-the-password");
    std::unique_ptr<VDb::Manager> other;
    ASSERT_TRUE(VDb::Manager::init(wrong, unique_name("W"), &other));
    VDb::Handler* oh = other->create_handler("conf", std::nullopt);
    ASSERT_NE(oh, nullptr);
    try {
        oh->connection("main");
        FAIL() << "opened with a wrong password";
    } catch (const VDb::Exception& e) {
        EXPECT_EQ(e.error_type(), int(QSqlError::ConnectionError));
    }
}

// Text reads back as written, also when it begins with backslash and x or holds NUL characters
// (which PostgreSQL's text cannot hold); byte columns read back as their bytes.
TEST_P(VdbEngine, TextAndBytesReadBackAsWritten)
{
    VDb::Handler* h = handler("bytes");
    const VDb::NamedStatement schema[] = {{"00", "CREATE TABLE {prefix}_vals (id INTEGER, t {mediumtext}, b {tinyblob})"},
                                          {nullptr, nullptr}};
    h->add_init_statements(schema, Type::Any);
    h->init("main");
    VDb::Connection c = h->connection("main");
    const QChar flag(0xFDD0);
    // U+FFFE and U+FFFF, which SQLite's own conversion to UTF-16 would turn into U+FFFD.
    const QString nonchars = QString(QChar(0xFFFE)) + "x" + QChar(0xFFFF) + flag + QChar(0xFFFD);
    const QList<QString> texts = {"\\x616263", "\\x", "\\xzz", "plain", QString::fromUtf8("a\0b", 3),
                                  QString(QChar(0)) + flag + flag + QChar(0), QString(flag) + "0",
                                  QString("x") + flag + "0", nonchars, nonchars + QChar(0)};
    // The UTF-8 of U+FFFE in a byte column stays bytes.
    QList<QByteArray> bytes = {"\\x616263", QByteArray("\0\x01\xff", 3), "abc", "\\\\", "\xef\xbf\xbe"};
    while (bytes.size() < texts.size())
        bytes.append(QByteArray("\0", 1));
    VDb::Query insert(c);
    insert.prepare(QStringLiteral("INSERT INTO %1_vals (id, t, b) VALUES (:id, :t, :b)").arg(h->prefix()));
    // Bound by name and by position alike.
    VDb::Query positional(c);
    positional.prepare(QStringLiteral("INSERT INTO %1_vals (id, t, b) VALUES (?, ?, ?)").arg(h->prefix()));
    for (int i = 0; i < texts.size(); ++i) {
        if (i % 2)
            positional.bind(0, i).bind(1, texts[i]).bind(2, bytes[i]).exec();
        else
            insert.bind(":id", i).bind(":t", texts[i]).bind(":b", bytes[i]).exec();
    }

    VDb::Query q(c);
    q.exec(QStringLiteral("SELECT t, b FROM %1_vals ORDER BY id").arg(h->prefix()));
    for (int i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.as_string<QString>(q.value(0)), texts[i]);
        EXPECT_EQ(q.as_string<QVariant>(q.value(0)).toString(), texts[i]);
        EXPECT_EQ(q.value(1).toByteArray(), bytes[i]);
        EXPECT_EQ(q.as_string<QVariant>(q.value(1)).toByteArray(), bytes[i]);
    }
    EXPECT_EQ(q.as_string<QVariant>(QVariant(42)), QVariant(42));
}

// Tables and connections hold any character, on a server whose default is latin1 too; a table of
// the handler made before its schema named the character set is converted when the handler brings
// its schema up to date, never by a handler that only reads (the control tool's).
TEST_P(VdbEngine, TablesAndConnectionsHoldEveryCharacter)
{
    VDb::Handler* h = handler("chars");
    VDb::Connection c = h->connection("main");
    if (is(Type::Mysql)) {
        VDb::Query(c).exec(QStringLiteral("CREATE TABLE %1_old (id INTEGER, t VARCHAR(20)) DEFAULT CHARSET=latin1").arg(h->prefix()));
        VDb::Query(c).exec(QStringLiteral("CREATE VIEW %1_old_view AS SELECT t FROM %1_old").arg(h->prefix()));
    }
    h->init("main");
    EXPECT_EQ(log.count("Converting the table"), 0);
    const VDb::NamedStatement schema[] = {
        {"00", "CREATE TABLE IF NOT EXISTS {prefix}_old (id INTEGER, t VARCHAR(20))"},
        {"01", "CREATE TABLE IF NOT EXISTS {prefix}_new (id INTEGER, v VARCHAR(20), t {mediumtext})"},
        {nullptr, nullptr}};
    h->add_init_statements(schema, Type::Any);
    h->init("main");
    EXPECT_EQ(log.count("Converting the table"), is(Type::Mysql) ? 1 : 0);

    const QString text = QString::fromUtf8("\u2713 \U0001F600 \u00e9");
    VDb::Query insert(c);
    insert.exec(QStringLiteral("INSERT INTO %1_old (id, t) VALUES (1, '%2')").arg(h->prefix(), text));
    VDb::Query put(c);
    put.prepare(QStringLiteral("INSERT INTO %1_new (id, v, t) VALUES (1, :v, :t)").arg(h->prefix()))
        .bind(":v", text)
        .bind(":t", text)
        .exec();
    EXPECT_EQ(scalar(c, QStringLiteral("SELECT t FROM %1_old").arg(h->prefix())).toString(), text);
    VDb::Query get(c);
    get.exec(QStringLiteral("SELECT v, t FROM %1_new").arg(h->prefix()));
    ASSERT_TRUE(get.next());
    EXPECT_EQ(get.value(0).toString(), text);
    EXPECT_EQ(get.value(1).toString(), text);
}

// The id of a new row comes from the insert itself: also when the id was given explicitly (a
// sequence-based guess would name the sequence's last value instead) and inside a transaction.
TEST_P(VdbEngine, InsertReturnsTheNewRowId)
{
    VDb::Handler* h = handler("ids");
    VDb::Connection c = h->connection("main");
    VDb::Query(c).exec(
        QStringLiteral("CREATE TABLE %1_rows (id %2, v VARCHAR(8))").arg(h->prefix(), h->vars().value("{serial}")));
    const QString insert = QStringLiteral("INSERT INTO %1_rows (v) VALUES (:v)%2").arg(h->prefix(), h->vars().value("{returning id}"));
    const QString explicit_id =
        QStringLiteral("INSERT INTO %1_rows (id, v) VALUES (:id, :v)%2").arg(h->prefix(), h->vars().value("{returning id}"));
    EXPECT_EQ(h->vars().value("{returning id}"), is(Type::Psql) ? " RETURNING id" : "");

    VDb::Query q(c);
    q.prepare(insert).bind(":v", "a").exec();
    EXPECT_EQ(q.last_insert_id(), 1);
    q.bind(":v", "b").exec();
    EXPECT_EQ(q.last_insert_id(), 2);

    VDb::Query e(c);
    e.prepare(explicit_id).bind(":id", 100).bind(":v", "c").exec();
    EXPECT_EQ(e.last_insert_id(), 100);

    {
        VDb::Connection::Transaction t(c);
        q.bind(":v", "d").exec();
        EXPECT_GT(q.last_insert_id(), 2);
        t.commit();
    }

    // A statement that created no row has no id to give.
    VDb::Query select(c);
    select.exec(QStringLiteral("SELECT v FROM %1_rows WHERE id = 0").arg(h->prefix()));
    if (is(Type::Psql)) {
        EXPECT_THROW(select.last_insert_id(), VDb::Exception);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbEngine, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
