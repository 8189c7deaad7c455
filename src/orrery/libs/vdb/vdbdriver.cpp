#include "vdbdriver.h"

#include "vdbhandler.h"
#include "vdbpgsession.h"
#include "vdbquery.h"

#include <ox_install_dirs.h>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <VLogger.h>
#include <VUtils.h>
#include <ox_private_folder.h>
#include <vconfigfile.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(VDB_HAVE_LIBPQ)
#include <libpq-fe.h>
#endif
#if defined(VDB_HAVE_LIBMARIADB)
#include <mysql.h>
#endif

namespace VDb {

namespace {

// Shown instead of the configured password wherever the configuration is printed.
const char* const k_password_mask = "********";


// SQLite's own journal modes; anything else would be pasted into the PRAGMA statement.
bool is_journal_mode(const QString& mode)
{
    static const char* const modes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    for (const char* m : modes) {
        if (mode.compare(QLatin1String(m), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString option_key(const QString& option)
{
    const qsizetype eq = option.indexOf(QLatin1Char('='));
    return (eq < 0 ? option : option.left(eq)).trimmed();
}

// The texts that differ between the database types: the type variables {serial} to
// {if not exists}, in that order, and the version query. Null where a type has no text.
struct Dialect {
    Type type;
    const char* serial;
    const char* boolean;
    const char* bigint;
    const char* double_type;
    const char* tinyblob;
    const char* mediumtext;
    const char* create_view;
    const char* default_values;
    const char* if_not_exists;
    const char* version_query;
};

const Dialect k_dialects[] = {
    {Type::Sqlite, "INTEGER PRIMARY KEY", "INTEGER", "INTEGER", "REAL", "BLOB", "TEXT", "CREATE VIEW IF NOT EXISTS",
     "DEFAULT VALUES", "IF NOT EXISTS", "SELECT sqlite_version()"},
    {Type::Psql, "BIGSERIAL PRIMARY KEY", "BOOLEAN", "BIGINT", "double precision", "BYTEA", "TEXT",
     "CREATE OR REPLACE VIEW", "DEFAULT VALUES", "IF NOT EXISTS", "SELECT current_setting('server_version')"},
    {Type::Mysql, "BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT", "BOOLEAN", "BIGINT", "DOUBLE", "TINYBLOB", "MEDIUMTEXT",
     "CREATE OR REPLACE VIEW", "() VALUES ()", nullptr, "SELECT version()"},
};

const Dialect& dialect_of(Type type)
{
    for (const Dialect& d : k_dialects) {
        if (d.type == type)
            return d;
    }
    static const Dialect none{};
    return none;
}

} // namespace

const char* type_name(Type type)
{
    switch (type) {
    case Type::Sqlite:
        return "sqlite";
    case Type::Mysql:
        return "mysql";
    case Type::Psql:
        return "psql";
    default:
        return "<undef>";
    }
}

const char* locking_policy_name(LockingPolicy policy)
{
    switch (policy) {
    case LockingPolicy::None:
        return "none";
    case LockingPolicy::Write:
        return "write";
    case LockingPolicy::Read:
        return "read";
    case LockingPolicy::ReadWrite:
        return "readwrite";
    default:
        return "<undef>";
    }
}

// --- Driver ---------------------------------------------------------------------------------

Driver::Driver(QString name, Type type) : m_name(std::move(name)), m_type(type) {}

Driver::~Driver() = default;

std::unique_ptr<Driver> Driver::create(QString name, Type type)
{
    switch (type) {
    case Type::Sqlite:
        return std::make_unique<SqliteDriver>(std::move(name));
    case Type::Mysql:
        return std::make_unique<MysqlDriver>(std::move(name));
    case Type::Psql:
        return std::make_unique<PsqlDriver>(std::move(name));
    default:
        return {};
    }
}

void Driver::merge_connect_options(QStringList& list, const QString& options)
{
    if (options.isEmpty())
        return;
    const QStringList parts = options.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QString key = option_key(part);
        const bool known = std::any_of(list.cbegin(), list.cend(),
                                       [&key](const QString& existing) { return option_key(existing) == key; });
        if (!known)
            list.append(part);
    }
}

bool Driver::configure_server(const VornPHPX::ConfigFile& config, int default_port, QStringList options,
                              std::initializer_list<OptionDirective> directives)
{
    m_host_name = config.get_value(QStringLiteral("database.hostname"), QStringLiteral("localhost"));
    try {
        m_port = config.value<int>(QStringLiteral("database.port"), default_port);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    m_user_name = config.get_value(QStringLiteral("database.username"), QString());
    m_password = config.get_value(QStringLiteral("database.password"), QString());
    m_database_name = config.get_value(QStringLiteral("database.dbname"), QStringLiteral("orrery"));

    for (const OptionDirective& d : directives) {
        if (const auto value = config.opt_value(QLatin1String(d.directive)))
            options.append(QStringLiteral("%1=%2").arg(QLatin1String(d.option), *value));
    }
    merge_connect_options(options, config.get_value(QStringLiteral("database.connect_options"), QString()));
    m_connect_options = options.join(QLatin1Char(';'));

    if (m_host_name.isEmpty()) {
        VLOG(VLogger::Error, "Host name cannot be empty; check the 'database.hostname' directive");
        return false;
    }
    if (m_port <= 0) {
        VLOG(VLogger::Error, "Invalid port number {}; check the 'database.port' directive", m_port);
        return false;
    }
    return true;
}

void Driver::log_server_config(const char* title) const
{
    VLOG(VLogger::Info, "{} configuration\n hostname: '{}'\n port: {}\n username: '{}'\n dbname: '{}'\n connect options: '{}'",
         title, m_host_name, m_port, m_user_name, m_database_name, m_connect_options);
}

void Driver::print_server_conf(std::ostream& os, const QString& prefix) const
{
    os << fmt::format("{}.database.hostname='{}'\n", prefix, m_host_name);
    os << fmt::format("{}.database.port={}\n", prefix, m_port);
    os << fmt::format("{}.database.username='{}'\n", prefix, m_user_name);
    os << fmt::format("{}.database.password='{}'\n", prefix, m_password.isEmpty() ? "" : k_password_mask);
    os << fmt::format("{}.database.dbname='{}'\n", prefix, m_database_name);
    os << fmt::format("{}.database.connect_options='{}'\n", prefix, m_connect_options);
}

QString Driver::server_dsn(const char* scheme) const
{
    return QStringLiteral("%1:host=%2;port=%3;dbname=%4;user=%5")
        .arg(QLatin1String(scheme))
        .arg(m_host_name)
        .arg(m_port)
        .arg(m_database_name)
        .arg(m_user_name);
}

void Driver::set_server_params(QSqlDatabase& db, std::initializer_list<const char*> defaults) const
{
    db.setHostName(m_host_name);
    db.setPort(m_port);
    if (!m_user_name.isEmpty())
        db.setUserName(m_user_name);
    if (!m_password.isEmpty())
        db.setPassword(m_password);
    if (!m_database_name.isEmpty())
        db.setDatabaseName(m_database_name);
    QStringList options = m_connect_options.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const char* option : defaults)
        merge_connect_options(options, QLatin1String(option));
    if (!options.isEmpty())
        db.setConnectOptions(options.join(QLatin1Char(';')));
}

QString Driver::get_returning_id() const
{
    return QString();
}

bool Driver::is_connection_broken(const QSqlDatabase&) const
{
    return false;
}

bool Driver::answers(const QSqlDatabase&) const
{
    return true;
}

bool Driver::is_retryable(const QSqlError&) const
{
    return false;
}

bool Driver::is_done_by_lost_run(const QSqlError&) const
{
    return false;
}

bool Driver::is_schema_race(const QSqlError&) const
{
    return false;
}

bool Driver::is_lost_while_opening(const QSqlError&) const
{
    return false;
}

int Driver::socket_of(const QSqlDatabase&) const
{
    return -1;
}

QString Driver::get_serial() const { return QString::fromLatin1(dialect_of(m_type).serial); }
QString Driver::get_boolean() const { return QString::fromLatin1(dialect_of(m_type).boolean); }
QString Driver::get_bigint() const { return QString::fromLatin1(dialect_of(m_type).bigint); }
QString Driver::get_double() const { return QString::fromLatin1(dialect_of(m_type).double_type); }
QString Driver::get_tinyblob() const { return QString::fromLatin1(dialect_of(m_type).tinyblob); }
QString Driver::get_mediumtext() const { return QString::fromLatin1(dialect_of(m_type).mediumtext); }
QString Driver::get_create_view() const { return QString::fromLatin1(dialect_of(m_type).create_view); }
QString Driver::get_default_values() const { return QString::fromLatin1(dialect_of(m_type).default_values); }
QString Driver::get_if_not_exists() const { return QString::fromLatin1(dialect_of(m_type).if_not_exists); }
QString Driver::get_version_query() const { return QString::fromLatin1(dialect_of(m_type).version_query); }

QString Driver::server_location(const QSqlDatabase& db) const
{
    return QStringLiteral("%1@%2:%3").arg(db.userName()).arg(db.hostName()).arg(db.port());
}

// --- SQLite ---------------------------------------------------------------------------------

SqliteDriver::SqliteDriver(QString name) : Driver(std::move(name), Type::Sqlite) {}

QString SqliteDriver::configured_path(const VornPHPX::ConfigFile& config)
{
    return VornPHPX::database_dir(config);
}

bool SqliteDriver::configure(const VornPHPX::ConfigFile& config)
{
    // SQLite counts every allocation of every connection under one process-wide mutex, which the
    // storage threads then take turns on, for statistics that nothing here reads. Only possible
    // before SQLite's first use, which the daemon's configuration comes before; later it is refused
    // and changes nothing.
    static const int memory_statistics [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    m_qt_driver_name = QStringLiteral("QSQLITE");
    m_path = configured_path(config);
    m_connect_options = config.get_value(QStringLiteral("database.connect_options"), QString());
    m_journal_mode = config.get_value(QStringLiteral("database.journal_mode"), QString());

    if (m_path.isEmpty()) {
        VLOG(VLogger::Error, "Database path cannot be empty; check the 'database.path' directive");
        return false;
    }
    if (!Orrery::make_private_folder(m_path)) {
        VLOG(VLogger::Error, "Failed to create database directory {}", m_path);
        return false;
    }
    if (!m_journal_mode.isEmpty() && !is_journal_mode(m_journal_mode)) {
        VLOG(VLogger::Error,
             "Invalid journal mode '{}'; check the 'database.journal_mode' directive "
             "(DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF)",
             m_journal_mode);
        return false;
    }
    if (m_journal_mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
        m_locking_policy = LockingPolicy::Write;
    return true;
}

void SqliteDriver::log_config() const
{
    VLOG(VLogger::Info,
         "sqlite configuration\n database path: '{}'\n connect options: '{}'\n journal_mode: '{}'\n locking_policy: {}",
         m_path, m_connect_options, m_journal_mode, locking_policy_name(m_locking_policy));
}

void SqliteDriver::print_conf(std::ostream& os, const QString& prefix) const
{
    os << fmt::format("{}.database.path='{}'\n", prefix, m_path);
    os << fmt::format("{}.database.connect_options='{}'\n", prefix, m_connect_options);
}

QString SqliteDriver::get_dsn() const
{
    return QStringLiteral("sqlite:%1").arg(m_path);
}

QString SqliteDriver::get_connection_name(const Handler& handler, const QString& name) const
{
    return QStringLiteral("VDb_%1_%2_%3_%4_%5")
        .arg(m_name)
        .arg(m_qt_driver_name)
        .arg(qlonglong(VUtils::get_tid()))
        .arg(handler.name())
        .arg(name);
}

QString SqliteDriver::get_db_name(const Handler& handler) const
{
    return QStringLiteral("%1/%2.db").arg(m_path, handler.name());
}

void SqliteDriver::set_params(const Handler& handler, QSqlDatabase& db) const
{
    const QString file = get_db_name(handler);
    // SQLite makes a new database with mode 0644 less the umask, and its journal, write-ahead log
    // and shared memory with the database's mode: an empty file made here first, owner-only, keeps
    // all of them private. One that exists is left to SQLite, which may also be told not to create.
    if (!m_connect_options.contains(QLatin1String("QSQLITE_OPEN_READONLY"))) {
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            // The umask may have taken a bit that the owner needs.
            ::fchmod(fd, S_IRUSR | S_IWUSR);
            ::close(fd);
        }
    }
    db.setDatabaseName(file);
    if (!m_connect_options.isEmpty())
        db.setConnectOptions(m_connect_options);
}

QString SqliteDriver::get_location(const QSqlDatabase& db) const
{
    return db.databaseName();
}

bool SqliteDriver::post_open(QSqlDatabase& db) const
{
    QSqlQuery query(db);
    // A unit of work inside a batch is a savepoint, and SQLite keeps the pages that a savepoint
    // changes in a statement journal, spilled to a temporary file past 64 KiB: one write of every
    // touched page per unit. In memory the journal of a unit costs a copy of its few pages.
    if (!query.exec(QStringLiteral("PRAGMA temp_store=MEMORY")))
        return false;
    if (m_journal_mode.isEmpty())
        return true;
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=%1").arg(m_journal_mode)))
        return false;
    // With a write-ahead log a commit needs no sync of its own to survive a crash of the daemon:
    // the log is synced at each checkpoint, and the database stays sound through a power loss, which
    // may take the last commits before it. A sync per commit would bound every writer that commits
    // alone (a node's job) to the disk's sync rate.
    if (m_journal_mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
        return query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    return true;
}

bool SqliteDriver::is_ignored_error(const QSqlError&, QFlags<ExecPolicy::Flag>) const
{
    return false;
}

bool SqliteDriver::is_connection_lost(const QSqlError&) const
{
    return false;
}

LockingPolicy SqliteDriver::locking_policy() const
{
    return m_locking_policy;
}

QString SqliteDriver::get_reset_seq_sql(const Handler& handler, const QString& table, const QString&, qint64) const
{
    return QStringLiteral("REINDEX %1_%2").arg(handler.prefix(), table);
}

// --- PostgreSQL -----------------------------------------------------------------------------

PsqlDriver::PsqlDriver(QString name) : Driver(std::move(name), Type::Psql) {}

bool PsqlDriver::configure(const VornPHPX::ConfigFile& config)
{
    m_qt_driver_name = QStringLiteral("QPSQL");
    const QStringList options{QStringLiteral("sslmode=%1").arg(
        config.get_value(QStringLiteral("database.sslmode"), QStringLiteral("prefer")))};
    return configure_server(config, 5432, options,
                            {{"database.sslcert", "sslcert"},
                             {"database.sslkey", "sslkey"},
                             {"database.sslrootcert", "sslrootcert"}});
}

void PsqlDriver::log_config() const
{
    log_server_config("psql");
}

void PsqlDriver::print_conf(std::ostream& os, const QString& prefix) const
{
    print_server_conf(os, prefix);
}

QString PsqlDriver::get_dsn() const
{
    return server_dsn("pgsql");
}

QString PsqlDriver::get_connection_name(const Handler&, const QString& name) const
{
    return QStringLiteral("VDb_%1_%2_%3_%4")
        .arg(m_name)
        .arg(m_qt_driver_name)
        .arg(qlonglong(VUtils::get_tid()))
        .arg(name);
}

QString PsqlDriver::get_db_name(const Handler&) const
{
    return m_database_name;
}

// A server that is gone (its host down, the network cut) is found: a connection attempt ends
// after 5 s, an idle connection is probed after 30 s, and data the server's host does not
// acknowledge within 30 s ends the connection. A server whose process hangs while its host still
// answers is found by none of these; the stop's bound cuts such connections (Manager::begin_stop).
void PsqlDriver::set_params(const Handler&, QSqlDatabase& db) const
{
    set_server_params(db, {"connect_timeout=5", "keepalives=1", "keepalives_idle=30", "keepalives_interval=10",
                           "keepalives_count=3", "tcp_user_timeout=30000"});
}

QString PsqlDriver::get_location(const QSqlDatabase& db) const
{
    return server_location(db);
}

bool PsqlDriver::post_open(QSqlDatabase& db) const
{
    // Qt's driver counts a session as open even when it ended during the driver's own set-up, its
    // server version then unknown: the queries made on it would paste their values into the text
    // instead of preparing it, which mangles some of ours, and keep doing so on the session opened
    // after it. Such a session is taken as lost, as is one that ended after the version was read
    // (the driver's later set-up statements failed on it without failing the opening).
    return db.driver() && db.driver()->hasFeature(QSqlDriver::PreparedQueries) && !is_connection_broken(db);
}

bool PsqlDriver::is_ignored_error(const QSqlError&, QFlags<ExecPolicy::Flag>) const
{
    return false;
}

// 57P01 to 57P03: the server shuts down (a restart), crashed, or does not take sessions yet; class
// 08: the connection itself failed. A BEGIN or COMMIT that never reached the server has no SQLSTATE;
// one that the server refused (a deferred constraint at COMMIT) is no loss, and trying it again on
// a new session would fail the same way.
bool PsqlDriver::is_connection_lost(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    const QString code = error.nativeErrorCode();
    if (code == QLatin1String("57P01") || code == QLatin1String("57P02") || code == QLatin1String("57P03") ||
        code.startsWith(QLatin1String("08")))
        return true;
    return error.type() == QSqlError::TransactionError && code.isEmpty();
}

// A statement that fails on a connection the server already closed (a PREPARE, for example) may
// carry no SQLSTATE at all; libpq itself knows the connection is gone.
bool PsqlDriver::is_connection_broken(const QSqlDatabase& db) const
{
#if defined(VDB_HAVE_LIBPQ)
    PGconn* conn = Priv::pg_session(db);
    return conn && PQstatus(conn) == CONNECTION_BAD;
#else
    Q_UNUSED(db);
    return false;
#endif
}

// An empty query: the server answers it whatever the state of the transaction (also one that an
// error ended), with no effect on it.
bool PsqlDriver::answers(const QSqlDatabase& db) const
{
#if defined(VDB_HAVE_LIBPQ)
    if (!db.isOpen())
        return false;
    PGconn* conn = Priv::pg_session(db);
    if (!conn)
        return true;
    if (PQstatus(conn) != CONNECTION_OK)
        return false;
    PGresult* result = PQexec(conn, "");
    const bool answered = result && (PQresultStatus(result) == PGRES_EMPTY_QUERY ||
                                     PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr);
    PQclear(result);
    return answered && PQstatus(conn) == CONNECTION_OK;
#else
    Q_UNUSED(db);
    return true;
#endif
}

// 40P01: chosen as a deadlock's victim; 40001: a serialization failure; 55P03: a lock not granted
// within lock_timeout. The transaction is gone either way.
bool PsqlDriver::is_retryable(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("40P01") || code == QLatin1String("40001") || code == QLatin1String("55P03");
}

// 42P07: the table or index exists (a CREATE without IF NOT EXISTS); 42701: the column exists;
// 42710: the constraint or another named object exists; 42704 and 42P01: the index or table to
// drop does not exist.
bool PsqlDriver::is_done_by_lost_run(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    static const QLatin1String codes[] = {QLatin1String("42P07"), QLatin1String("42701"), QLatin1String("42710"),
                                          QLatin1String("42704"), QLatin1String("42P01")};
    const QString code = error.nativeErrorCode();
    return std::any_of(std::begin(codes), std::end(codes), [&](QLatin1String c) { return code == c; });
}

// Two sessions that make the same table, index or view insert its rows into the catalogue: the
// later one waits for the earlier one's transaction, and once that commits its own insert fails on
// the catalogue's unique index (pg_type_typname_nsp_index, pg_class_relname_nsp_index and the like).
bool PsqlDriver::is_schema_race(const QSqlError& error) const
{
    return error.isValid() && error.nativeErrorCode() == QLatin1String("23505") &&
           error.databaseText().contains(QLatin1String("pg_"));
}

// libpq gives no SQLSTATE for a failed connection; its text for a server that ended the exchange
// is fixed. A server that is starting or shutting down says so with its own code in the text.
bool PsqlDriver::is_lost_while_opening(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    const QString text = error.databaseText() + QLatin1Char(' ') + error.driverText();
    return text.contains(QLatin1String("server closed the connection unexpectedly")) ||
           text.contains(QLatin1String("the database system is starting up")) ||
           text.contains(QLatin1String("the database system is shutting down")) || is_connection_lost(error);
}

int PsqlDriver::socket_of(const QSqlDatabase& db) const
{
#if defined(VDB_HAVE_LIBPQ)
    PGconn* conn = db.isOpen() ? Priv::pg_session(db) : nullptr;
    return conn ? PQsocket(conn) : -1;
#else
    Q_UNUSED(db);
    return -1;
#endif
}

LockingPolicy PsqlDriver::locking_policy() const
{
    return LockingPolicy::None;
}

// The insert hands back its row's id itself: no second statement, and right also when the id was
// given explicitly or another sequence moved since.
QString Driver::get_table_options() const
{
    return QString();
}

void Driver::upgrade_tables(Handler&, const QString&) const {}

QString PsqlDriver::get_returning_id() const { return QStringLiteral(" RETURNING id"); }

QString PsqlDriver::get_reset_seq_sql(const Handler& handler, const QString& table, const QString& column,
                                      qint64 value) const
{
    return QStringLiteral("ALTER SEQUENCE %1_%2_%3_seq RESTART WITH %4")
        .arg(handler.prefix())
        .arg(table)
        .arg(column)
        .arg(value);
}

// --- MySQL ----------------------------------------------------------------------------------

MysqlDriver::MysqlDriver(QString name) : Driver(std::move(name), Type::Mysql) {}

bool MysqlDriver::configure(const VornPHPX::ConfigFile& config)
{
    m_qt_driver_name = QStringLiteral("QMYSQL");
    return configure_server(config, 3306, {},
                            {{"database.unix_socket", "UNIX_SOCKET"},
                             {"database.SSL_CA", "SSL_CA"},
                             {"database.SSL_CERT", "SSL_CERT"},
                             {"database.SSL_KEY", "SSL_KEY"}});
}

void MysqlDriver::log_config() const
{
    log_server_config("mysql");
}

void MysqlDriver::print_conf(std::ostream& os, const QString& prefix) const
{
    print_server_conf(os, prefix);
}

QString MysqlDriver::get_dsn() const
{
    return server_dsn("mysql");
}

QString MysqlDriver::get_connection_name(const Handler&, const QString& name) const
{
    return QStringLiteral("VDb_%1_%2_%3_%4")
        .arg(m_name)
        .arg(m_qt_driver_name)
        .arg(qlonglong(VUtils::get_tid()))
        .arg(name);
}

QString MysqlDriver::get_db_name(const Handler&) const
{
    return m_database_name;
}

// The MariaDB client has no keep-alive of its own: a connection attempt ends after 5 s, and a
// statement whose answer (or whose sending) stalls for 2 minutes ends the connection. The bound is
// well above the 50 s that the server lets a statement wait for a lock.
void MysqlDriver::set_params(const Handler&, QSqlDatabase& db) const
{
    set_server_params(db, {"MYSQL_OPT_CONNECT_TIMEOUT=5", "MYSQL_OPT_READ_TIMEOUT=120", "MYSQL_OPT_WRITE_TIMEOUT=120"});
}

QString MysqlDriver::get_location(const QSqlDatabase& db) const
{
    return server_location(db);
}

// Texts may hold any character: the connection and every table use utf8mb4 (4-byte UTF-8), whatever
// the server's or the database's default.
// A list of ids (IN) is read by the index a value at a time, as its few rows ask: by default the
// server estimates a list of 200 values or more from index statistics, which a table that grew or
// shrank since they were taken can set far off, and turns one of 1000 values or more into a join
// with a scan of the whole table, which a deletion then locks. A server without these settings
// keeps its own.
bool MysqlDriver::post_open(QSqlDatabase& db) const
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SET NAMES utf8mb4")))
        return false;
    for (const char* setting : {"eq_range_index_dive_limit=0", "in_predicate_conversion_threshold=0"})
        if (!query.exec(QStringLiteral("SET SESSION ") + QLatin1String(setting)))
            VLOG(VLogger::Debug, "The database server keeps its {}: {}", setting, query.lastError().text());
    return true;
}

QString MysqlDriver::get_table_options() const
{
    return QStringLiteral(" DEFAULT CHARSET=utf8mb4");
}

// Tables created before their schema named a character set took the database's default.
void MysqlDriver::upgrade_tables(Handler& handler, const QString& connection_name) const
{
    QString pattern = handler.prefix() + QLatin1Char('_');
    pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"));
    const Connection connection = handler.connection(connection_name);
    Query query(connection);
    query.prepare(QStringLiteral("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME LIKE :pattern "
                                 "AND TABLE_COLLATION NOT LIKE 'utf8mb4%'"))
        .bind(QStringLiteral(":pattern"), pattern + QLatin1Char('%'))
        .exec();
    QStringList tables;
    while (query.next())
        tables << query.value(0).toString();
    if (tables.isEmpty())
        return;
    Query alter(connection);
    alter.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
    try {
        for (const QString& table : std::as_const(tables)) {
            VLOG(VLogger::Notice, "Converting the table {} to the character set utf8mb4", table);
            alter.exec(QStringLiteral("ALTER TABLE `%1` CONVERT TO CHARACTER SET utf8mb4").arg(table));
        }
    } catch (...) {
        alter.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
        throw;
    }
    alter.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
}

bool MysqlDriver::is_ignored_error(const QSqlError& error, QFlags<ExecPolicy::Flag> flags) const
{
    if (!error.isValid())
        return false;
    const QString code = error.nativeErrorCode();
    return (flags.testFlag(ExecPolicy::IgnoreDupKeyName) && code == QLatin1String("1061")) ||
           (flags.testFlag(ExecPolicy::IgnoreCantDropFieldOrKey) && code == QLatin1String("1091"));
}

// 2006: the server has gone away (found before the statement was sent); 2013 and 2055: the
// connection broke during the statement, which is what a server-side KILL or restart yields first.
bool MysqlDriver::is_connection_lost(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("2055");
}

bool MysqlDriver::answers(const QSqlDatabase& db) const
{
#if defined(VDB_HAVE_LIBMARIADB)
    if (!db.isValid() || !db.driver() || !db.isOpen())
        return false;
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "MYSQL*") != 0 && qstrcmp(handle.typeName(), "st_mysql*") != 0)
        return true;
    MYSQL* mysql = *static_cast<MYSQL* const*>(handle.constData());
    return mysql && mysql_ping(mysql) == 0;
#else
    Q_UNUSED(db);
    return true;
#endif
}

// 1213: chosen as a deadlock's victim (the server rolled the whole transaction back); 1205: a lock
// wait timed out (only the statement was undone, but the rest of the work cannot go on without it).
bool MysqlDriver::is_retryable(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("1213") || code == QLatin1String("1205");
}

// 1050: the table exists; 1060: the column exists; 1061: the index exists; 1826: the foreign key's
// name exists; 1091: the column or index to drop does not exist; 1051: the table to drop does not.
bool MysqlDriver::is_done_by_lost_run(const QSqlError& error) const
{
    if (!error.isValid())
        return false;
    static const QLatin1String codes[] = {QLatin1String("1050"), QLatin1String("1060"), QLatin1String("1061"),
                                          QLatin1String("1826"), QLatin1String("1091"), QLatin1String("1051")};
    const QString code = error.nativeErrorCode();
    return std::any_of(std::begin(codes), std::end(codes), [&](QLatin1String c) { return code == c; });
}

// 2013 at the hand-shake ("Lost connection ... at 'reading initial communication packet'" and the
// like) and the other codes of a lost connection.
bool MysqlDriver::is_lost_while_opening(const QSqlError& error) const
{
    return is_connection_lost(error);
}

int MysqlDriver::socket_of(const QSqlDatabase& db) const
{
#if defined(VDB_HAVE_LIBMARIADB)
    if (!db.isValid() || !db.driver() || !db.isOpen())
        return -1;
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "MYSQL*") != 0 && qstrcmp(handle.typeName(), "st_mysql*") != 0)
        return -1;
    MYSQL* mysql = *static_cast<MYSQL* const*>(handle.constData());
    return mysql ? int(mysql_get_socket(mysql)) : -1;
#else
    Q_UNUSED(db);
    return -1;
#endif
}

LockingPolicy MysqlDriver::locking_policy() const
{
    return LockingPolicy::None;
}

QString MysqlDriver::get_reset_seq_sql(const Handler& handler, const QString& table, const QString&,
                                       qint64 value) const
{
    return QStringLiteral("ALTER TABLE %1_%2 AUTO_INCREMENT=%3").arg(handler.prefix()).arg(table).arg(value);
}

} // namespace VDb
