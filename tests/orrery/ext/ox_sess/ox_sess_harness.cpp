/*
 * Runs the session plug-in's managers inside the test process, on a real database, with a fake
 * application, a settable clock and a client that keeps replies as text. Database opens the
 * database manager, then tests fill the tables through a second connection of its own. Plugin
 * starts the user manager and then the session manager, and stops them in reverse. A request goes
 * through call(), which drives pending slices and password checks to their end, so the replies can
 * be read synchronously; it finds the user managers through a list that Plugin keeps up to date.
 */
#include "ox_sess_harness.h"

#include <ox_sess_args.h>
#include <ox_sess_manager.h>
#include <ox_sess_usermanager.h>
#include <ox_sess_userdb.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <stdexcept>

namespace OxSessTest {

namespace {

// The session manager owns a timer, which wants an application object.
class QtEnvironment : public testing::Environment
{
public:
    // QCoreApplication keeps a reference to argc and the argv pointer, so these are static and
    // outlive it.
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "ox_sess_test";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Destroys the application while main() still runs, not during the destruction of statics.
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const qt_environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

// Hands each log line to a function. The fixed sink name is what ~LogCapture uses to remove it.
class CaptureSink : public VLogger::Sink
{
public:
    explicit CaptureSink(std::function<void(std::string_view)> fn) : Sink("ox_sess_capture"), m_fn(std::move(fn)) {}
    void write(int, std::string_view line) override { m_fn(line); }
    void flush() override {}

private:
    std::function<void(std::string_view)> m_fn;
};

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// The local user managers of the started plug-ins, whose logins a call waits for.
std::vector<Session::UserManager*>& started_users()
{
    // The pointers are not owned: Plugin::start() adds one and Plugin::stop() takes it out before
    // destroying the manager, or call() would use a dangling pointer.
    static std::vector<Session::UserManager*> users;
    return users;
}

} // namespace

bool FakeApp::registerInterface(const std::string& name, QObject* object)
{
    // A second registration under the same name replaces the first; the object stays owned by the
    // caller.
    registry[name] = object;
    return true;
}

void FakeApp::unregisterInterface(const std::string& name, QObject*)
{
    registry.erase(name);
}

QObject* FakeApp::getInterface(const std::string& name)
{
    // Looks up with find(), as operator[] would add a null entry for an unknown name.
    const auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

// Hands over the collected replies in order and empties the store. A text that is not valid JSON
// still counts, as a null document.
std::vector<QJsonDocument> TestClient::take()
{
    std::vector<QJsonDocument> docs;
    for (const QString& t : texts)
        docs.push_back(QJsonDocument::fromJson(t.toUtf8()));
    texts.clear();
    return docs;
}

LogCapture::LogCapture() : m_shared(std::make_shared<Shared>()), m_old_level(VLogger::maxVerbosity())
{
    // The sink holds its own reference to the shared lines instead of a pointer to this object, so
    // a write never depends on the LogCapture being alive.
    auto shared = m_shared;
    VLogger::addSink(std::make_unique<CaptureSink>([shared](std::string_view line) {
                         std::lock_guard lock(shared->mutex);
                         shared->lines.emplace_back(line);
                     }),
                     VLogger::Trace);
}

LogCapture::~LogCapture()
{
    VLogger::removeSink("ox_sess_capture");
}

// Matches within single lines: a needle that spans two log lines is not found. The lock is needed
// because lines may be written by other threads.
bool LogCapture::contains(const std::string& needle) const
{
    std::lock_guard lock(m_shared->mutex);
    for (const std::string& l : m_shared->lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_shared->mutex);
    // The copy is made before the lock is released, so the caller can walk it while logging goes
    // on.
    return m_shared->lines;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->lines.clear();
}

namespace {

const char* engine_text(Engine engine)
{
    switch (engine) {
    case Engine::Sqlite: return "sqlite";
    case Engine::Psql: return "psql";
    case Engine::Mysql: return "mysql";
    }
    return "unknown";
}

} // namespace

// Used as the suffix of parameterised test names, where googletest accepts only letters, digits
// and underscores.
std::string engine_name(const testing::TestParamInfo<Engine>& info)
{
    return engine_text(info.param);
}

// googletest finds this by argument-dependent lookup, and failure messages then show the engine's
// name instead of its raw bytes.
void PrintTo(Engine engine, std::ostream* os)
{
    *os << engine_text(engine);
}

Database::Database(Engine engine) : m_engine(engine)
{
    m_config = std::make_unique<VornPHPX::ConfigFile>(QString(), QStringLiteral("orreryd"));
    switch (engine) {
    case Engine::Sqlite:
        m_config->add_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
        m_config->add_value(QStringLiteral("database.path"), m_dir.path());
        break;
    case Engine::Psql:
    case Engine::Mysql: {
        const char* p = engine == Engine::Psql ? "ORRERY_TEST_PG_" : "ORRERY_TEST_MYSQL_";
        auto var = [p](const char* name) { return env((std::string(p) + name).c_str()); };
        // Without a host in the environment the server engine cannot be tested: the constructor
        // returns before the manager is opened.
        if (var("HOST").isEmpty())
            return;
        m_config->add_value(QStringLiteral("database.type"),
                            engine == Engine::Psql ? QStringLiteral("psql") : QStringLiteral("mysql"));
        m_config->add_value(QStringLiteral("database.hostname"), var("HOST"));
        m_config->add_value(QStringLiteral("database.port"), var("PORT"));
        m_config->add_value(QStringLiteral("database.username"), var("USER"));
        m_config->add_value(QStringLiteral("database.password"), var("PASSWORD"));
        m_config->add_value(QStringLiteral("database.dbname"), var("DB"));
        // Random 32 bits as eight padded hexadecimal digits, so 0x2a gives "oxs0000002a". It keeps
        // the tables of runs that share one server database apart, and drop_tables() finds its own
        // by it.
        m_global_prefix = QStringLiteral("oxs%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        m_config->add_value(QStringLiteral("database_prefix"), m_global_prefix);
        break;
    }
    }
    m_available = open_manager();
}

bool Database::open_manager()
{
    return VDb::Manager::init(*m_config, QString(), nullptr);
}

Database::~Database()
{
    // With no manager opened there are no tables to drop and nothing to shut down.
    if (!m_available)
        return;
    if (m_engine != Engine::Sqlite) {
        // An exception must not leave a destructor, as that ends the process; it is turned into a
        // test failure and the clean-up below goes on.
        try {
            drop_tables();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "dropping the test tables failed: " << e.what();
        }
    }
    // The false keeps database() from reopening a closed connection. The temporary handle is gone
    // by the end of the statement, as removeDatabase() wants no handle left in use.
    if (QSqlDatabase::contains(QStringLiteral("ox_sess_fixture")))
        QSqlDatabase::database(QStringLiteral("ox_sess_fixture"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("ox_sess_fixture"));
    VDb::Manager::done();
}

// Reopens the manager on the same configuration, so stored rows survive as over a daemon restart.
// A failed assertion leaves only this function, not the calling test.
void Database::restart()
{
    VDb::Manager::done();
    ASSERT_TRUE(open_manager());
}

VDb::Type Database::type() const
{
    switch (m_engine) {
    case Engine::Sqlite: return VDb::Type::Sqlite;
    case Engine::Psql: return VDb::Type::Psql;
    case Engine::Mysql: return VDb::Type::Mysql;
    }
    return VDb::Type::Any;
}

// For "users" this gives "user_users", or "oxs0000002a_user_users" with a global prefix. An empty
// suffix gives "user_", from which exec() and scalar() chop the underscore to fill in {t}.
QString Database::table(const char* suffix) const
{
    const QString base = QStringLiteral("user_%1").arg(QLatin1String(suffix));
    return m_global_prefix.isEmpty() ? base : QStringLiteral("%1_%2").arg(m_global_prefix, base);
}

// Opens the fixture's connection on first use and returns the same one while it is open. If
// opening fails, the test is marked failed and the unopened handle is returned, on which run()
// then throws.
QSqlDatabase Database::connection()
{
    const QString name = QStringLiteral("ox_sess_fixture");
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            return db;
        QSqlDatabase::removeDatabase(name);
    }
    QSqlDatabase db;
    switch (m_engine) {
    case Engine::Sqlite:
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_dir.filePath(QStringLiteral("user.db")));
        break;
    case Engine::Psql:
    case Engine::Mysql: {
        const char* p = m_engine == Engine::Psql ? "ORRERY_TEST_PG_" : "ORRERY_TEST_MYSQL_";
        auto var = [p](const char* n) { return env((std::string(p) + n).c_str()); };
        db = QSqlDatabase::addDatabase(m_engine == Engine::Psql ? QStringLiteral("QPSQL") : QStringLiteral("QMYSQL"),
                                       name);
        db.setHostName(var("HOST"));
        db.setPort(var("PORT").toInt());
        db.setUserName(var("USER"));
        db.setPassword(var("PASSWORD"));
        db.setDatabaseName(var("DB"));
        break;
    }
    }
    if (!db.open())
        ADD_FAILURE() << "fixture connection: " << db.lastError().text().toStdString();
    return db;
}

namespace {

// Throws on failure with the statement and the driver's message, so a broken fixture is not taken
// for a plug-in result. Keys in binds carry their colon, as in ":name".
QSqlQuery run(QSqlDatabase db, const QString& text, const QVariantMap& binds)
{
    QSqlQuery q(db);
    // PostgreSQL prepares no DDL: statements without values run as they are.
    if (binds.isEmpty()) {
        if (!q.exec(text))
            throw std::runtime_error("exec '" + text.toStdString() + "': " + q.lastError().text().toStdString());
        return q;
    }
    if (!q.prepare(text))
        throw std::runtime_error("prepare '" + text.toStdString() + "': " + q.lastError().text().toStdString());
    for (auto it = binds.cbegin(); it != binds.cend(); ++it)
        q.bindValue(it.key(), it.value());
    if (!q.exec())
        throw std::runtime_error("exec '" + text.toStdString() + "': " + q.lastError().text().toStdString());
    return q;
}

} // namespace

void Database::exec(const QString& sql, const QVariantMap& binds)
{
    QString text = sql;
    // "{t}_users" becomes "user_users" on SQLite, so one statement text serves all engines.
    text.replace(QLatin1String("{t}"), table("").chopped(1));
    run(connection(), text, binds);
}

QVariant Database::scalar(const QString& sql, const QVariantMap& binds)
{
    QString text = sql;
    text.replace(QLatin1String("{t}"), table("").chopped(1));
    QSqlQuery q = run(connection(), text, binds);
    // The first column of the first row. Without a row the value is invalid, which toUInt() turns
    // into 0.
    return q.next() ? q.value(0) : QVariant();
}

// Stores the password as its SHA-256 in hexadecimal, or SQL NULL when none is given. The id is
// read back by name, so the name must be unique.
quint32 Database::add_user(const QString& name, const std::optional<QString>& password, bool disabled)
{
    exec(QStringLiteral("INSERT INTO {t}_users (name, hash, is_disabled) VALUES (:name, :hash, :disabled)"),
         {{QStringLiteral(":name"), name},
          {QStringLiteral(":hash"), password ? QVariant(sha256_hex(*password)) : QVariant(QMetaType(QMetaType::QString))},
          {QStringLiteral(":disabled"), disabled}});
    return scalar(QStringLiteral("SELECT id FROM {t}_users WHERE name=:name"), {{QStringLiteral(":name"), name}})
        .toUInt();
}

quint32 Database::add_group(const QString& name, bool disabled)
{
    exec(QStringLiteral("INSERT INTO {t}_groups (name, is_disabled) VALUES (:name, :disabled)"),
         {{QStringLiteral(":name"), name}, {QStringLiteral(":disabled"), disabled}});
    return scalar(QStringLiteral("SELECT id FROM {t}_groups WHERE name=:name"), {{QStringLiteral(":name"), name}})
        .toUInt();
}

void Database::add_member(quint32 user, quint32 group)
{
    exec(QStringLiteral("INSERT INTO {t}_user_groups (user_id, group_id) VALUES (:u, :g)"),
         {{QStringLiteral(":u"), user}, {QStringLiteral(":g"), group}});
}

void Database::set_permissions(quint32 group, const QString& service, quint32 bits)
{
    const quint32 sid =
        scalar(QStringLiteral("SELECT id FROM {t}_services WHERE name=:n"), {{QStringLiteral(":n"), service}}).toUInt();
    // Deleting first makes the new bits replace the old ones: setting 1 and then 2 leaves 2, not
    // 3. The service must already have its row, as an unknown name yields id 0.
    exec(QStringLiteral("DELETE FROM {t}_permissions WHERE group_id=:g AND service_id=:s"),
         {{QStringLiteral(":g"), group}, {QStringLiteral(":s"), sid}});
    exec(QStringLiteral("INSERT INTO {t}_permissions (group_id, service_id, permissions) VALUES (:g, :s, :p)"),
         {{QStringLiteral(":g"), group}, {QStringLiteral(":s"), sid}, {QStringLiteral(":p"), bits}});
}

void Database::drop_tables()
{
    QSqlDatabase db = connection();
    // The view goes first, since PostgreSQL refuses to drop a table that a view still depends on.
    run(db, QStringLiteral("DROP VIEW IF EXISTS %1").arg(table("group_permissions_view")), {});
    for (const char* t : {"properties", "users", "groups", "user_groups", "services", "permissions"})
        run(db, QStringLiteral("DROP TABLE IF EXISTS %1").arg(table(t)), {});
}

Plugin::Plugin(Session::Args& a) : args(a) {}

Plugin::~Plugin()
{
    stop();
}

// The configuration is registered before either init() runs, so it can be looked up there. On
// false, what was built so far stays in place for stop() to take down.
bool Plugin::start()
{
    app.registerInterface("IConfig", &config);
    users = std::make_unique<Session::UserManager>(args);
    started_users().push_back(users.get());
    if (!users->init(&app))
        return false;
    users->userDb()->set_clock(clock.fn());
    sessions = std::make_unique<Session::Manager>(args);
    sessions->set_clock(clock.fn());
    if (!sessions->init(&app))
        return false;
    return sessions->postInit(&app);
}

// The session manager goes first, while the user manager still exists. The null checks let it run
// after a failed start(), and again from the destructor.
void Plugin::stop()
{
    if (sessions) {
        sessions->preFinalize();
        sessions->finalize(&app);
        sessions.reset();
    }
    if (users) {
        std::erase(started_users(), users.get());
        users->finalize(&app);
        users.reset();
    }
}

std::vector<QJsonDocument> call(Session::Manager& manager, TestClient& client, const QString& text)
{
    client.texts.clear();
    manager.handleMessage(&client, text, false);
    // A batch goes on in later slices once its time slice is spent, which a busy machine reaches
    // after any element: those slices are run before the reply is read.
    for (int pass = 0; pass < 1000; ++pass)
        QCoreApplication::sendPostedEvents(&manager, QEvent::MetaCall);
    // Comes after the slices, so that logins started in a late slice of a batch are waited for
    // too.
    for (Session::UserManager* users : started_users())
        users->finish_checks();
    return client.take();
}

QJsonObject call_one(Session::Manager& manager, TestClient& client, const QString& text)
{
    const auto docs = call(manager, client, text);
    // A wrong count fails the test without ending it: the caller gets the last reply, or an empty
    // object when there was none.
    EXPECT_EQ(docs.size(), 1u) << text.toStdString();
    return docs.empty() ? QJsonObject() : docs.back().object();
}

QString sha256_hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Gives an empty object when the reply holds no error, so callers can look up a code or message
// without checking first.
QJsonObject error_of(const QJsonObject& reply)
{
    return reply.value(QLatin1String("error")).toObject();
}

// The values go in without JSON escaping, so they must hold no quotes or backslashes. The extra
// text follows the token directly and has to start with its own comma, as in `, "key": 1`.
QString login_text(const QString& user, const QString& password, const QString& extra)
{
    return QStringLiteral(R"({"id": "L", "method": "session.create", "params": {"user": "%1", "token": "%2"%3}})")
        .arg(user, password, extra);
}

} // namespace OxSessTest
