#include "vdbconnection.h"

#include "vdbdriver.h"
#include "vdbhandler.h"
#include "vdbmanager.h"
#include "vdbprepared.h"
#include "vdbretryables.h"

#include <QDeadlineTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <VLogger.h>

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace VDb {

namespace Priv {

namespace {

thread_local quint64 t_retryable_failures = 0;

void mark_retryable(bool& flag)
{
    flag = true;
    ++t_retryable_failures;
}

// An error without an SQLSTATE (or the server's error number) did not come from the server: on a
// server connection that is not usable any more (closed, without its socket, or no longer answered:
// a session that a crash of the server ended, still open to the client library) it is the loss of
// the connection, which the statement's work did not cause.
bool lost_without_code(const QSqlError& error, Type type, const QSqlDatabase& db, const Driver& driver)
{
    if (type == Type::Sqlite || !error.nativeErrorCode().isEmpty())
        return false;
    return !db.isOpen() || driver.socket_of(db) < 0 || !driver.answers(db);
}

// Qt's busy time-out of an SQLite connection: its option, else Qt's default.
int sqlite_busy_timeout_ms(const QSqlDatabase& db)
{
    constexpr int k_qt_default_ms = 5000;
    const QLatin1String key("QSQLITE_BUSY_TIMEOUT");
    for (const QString& option : db.connectOptions().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString trimmed = option.trimmed();
        if (!trimmed.startsWith(key))
            continue;
        bool ok = false;
        const int value = trimmed.mid(key.size()).trimmed().remove(0, 1).trimmed().toInt(&ok);
        if (ok)
            return std::max(0, value);
    }
    return k_qt_default_ms;
}

int sqlite_busy(void* connection, int count)
{
    return static_cast<Connection*>(connection)->busy_wait(count) ? 1 : 0;
}

// Our own busy handler in place of the time-out that Qt's driver set at the open.
void watch_sqlite_locks(QSqlDatabase& db, Connection* connection)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    if (sqlite3* sqlite = *static_cast<sqlite3* const*>(handle.constData()))
        sqlite3_busy_handler(sqlite, &sqlite_busy, connection);
}

} // namespace

bool Connection::busy_wait(int count)
{
    if (count == 0)
        m_busy_since.start();
    const QDeadlineTimer bound = m_manager->stop_deadline();
    if (m_manager->stop_bound_over())
        return false;
    const qint64 left = m_busy_timeout_ms - m_busy_since.elapsed();
    if (left <= 0)
        return false;
    // Short sleeps at first, as SQLite's own, so that a lock held briefly costs little; short enough
    // later that the stop's bound is met within a few milliseconds.
    static constexpr int k_delays_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
    // With the priority, the storage threads give the lock up for it: looked for at once.
    const qint64 delay = m_lock_priority ? std::min(count + 1, 2)
                         : count < int(std::size(k_delays_ms)) ? k_delays_ms[count]
                                                                : 50;
    qint64 sleep = std::min(delay, left);
    if (!bound.isForever())
        sleep = std::min(sleep, bound.remainingTime() + 1);
    QThread::msleep(ulong(std::max<qint64>(1, sleep)));
    return true;
}

quint64 retryable_failures_on_this_thread()
{
    return t_retryable_failures;
}

Connection::Connection(Manager& manager, const QSqlDatabase& db)
    : m_db(db), m_manager(&manager), m_driver(manager.driver()), m_type(manager.type())
{
    VLOG(VLogger::Debug, "Created DB connection {}", name());
}

Connection::~Connection()
{
    close();
    VLOG(VLogger::Debug, "Destroyed DB connection {}", name());
}

void Connection::init_connection(const VDb::Connection& handle)
{
    if (m_initialized)
        return;
    // The parameters come from the handler of the first handle; without one (a handle made
    // directly from a database) the database keeps what it was given.
    if (handle.handler())
        m_driver->set_params(*handle.handler(), m_db);
    m_initialized = true;
}

void Connection::open()
{
    // SQLite never waits for a server: its files stay usable to the end of the stop.
    if (m_type != Type::Sqlite && m_manager->stop_bound_over()) {
        if (m_db.isOpen())
            close();
        mark_retryable(m_retryable);
        throw ConnectionLost("The stop's bound is over; the database is not used any more");
    }
    if (connection_error_flag(false) && m_db.isOpen()) {
        // Closed as a whole: the statements prepared on the old server session do not exist on the
        // new one, and a kept one would fail on every later use.
        const bool was_in_transaction = m_in_transaction;
        close();
        VLOG(VLogger::Info, "DB connection {} closed due to connection error flag", name());
        if (was_in_transaction) {
            mark_retryable(m_retryable);
            throw ConnectionLost("Connection was closed in the middle of a transaction");
        }
    }
    if (m_db.isOpen())
        return;
    // Closed other than by close() (the database closed by its name elsewhere): the statements
    // prepared on the old session go as close() lets them go.
    if (!m_prepared.isEmpty() || !m_hot.empty() || !m_savepoint_statements.empty() || !m_release_statements.empty())
        close();

    VLOG(VLogger::Trace, "Opening DB connection {} to {}", name(), m_driver->get_location(m_db));
    // A server that ended the session during the opening is tried again a few times, briefly: the
    // session was lost, not refused.
    static constexpr int k_open_attempts = 4;
    for (int attempt = 1;; ++attempt) {
        const bool opened = m_db.open();
        if (opened && m_driver->post_open(m_db))
            break;
        const QSqlError error = m_db.lastError();
        // A set-up that failed on a session the server ended carries no code of its own.
        const bool lost = m_driver->is_lost_while_opening(error) ||
                          (opened && (m_driver->is_connection_broken(m_db) ||
                                      lost_without_code(error, m_type, m_db, *m_driver)));
        if (opened)
            m_db.close();
        if (attempt < k_open_attempts && lost && !m_manager->stop_bound_over()) {
            VLOG(VLogger::Info, "DB connection {} was lost while it opened: {}; opening it again", name(),
                 error.text());
            QThread::msleep(10UL * attempt);
            continue;
        }
        // A lost connection by its type: whoever catches it tries again or gives up, and says so.
        if (opened)
            VLOG(VLogger::Warning, "Failed to set up DB connection {}: {}", name(), error.text());
        else
            VLOG(VLogger::Warning, "Failed to open DB connection {}: {}", name(), error.text());
        mark_retryable(m_retryable);
        throw ConnectionLost(error);
    }
    // Opened while the stop's bound ran out: its socket was not among those cut.
    if (m_type != Type::Sqlite && !m_manager->watch_socket(this, m_driver->socket_of(m_db))) {
        m_db.close();
        mark_retryable(m_retryable);
        throw ConnectionLost("The stop's bound is over; the database is not used any more");
    }
    if (m_type == Type::Sqlite) {
        m_busy_timeout_ms = sqlite_busy_timeout_ms(m_db);
        watch_sqlite_locks(m_db, this);
    }
    m_opened = m_manager->next_open_sequence();
    VLOG(VLogger::Debug, "Opened DB connection {}", name());
}

void Connection::keep_prepared(const QByteArray& key, std::shared_ptr<PreparedStatement> statement)
{
    // Named statements are a fixed set; the bound only guards against a surprise.
    if (m_prepared.size() >= 1000)
        m_prepared.clear();
    m_prepared.insert(key, std::move(statement));
}

std::shared_ptr<CachedStatement> Connection::hot_statement(const char* name) const
{
    const auto it = m_hot.find(std::string_view(name));
    return it == m_hot.end() ? nullptr : it->second;
}

void Connection::keep_hot_statement(const char* name, std::shared_ptr<CachedStatement> statement)
{
    m_hot[name] = std::move(statement);
}

void Connection::close()
{
    // Prepared statements belong to the database connection that is going away.
    m_prepared.clear();
    for (const auto& [name, statement] : m_hot)
        statement->finalize();
    m_hot.clear();
    m_savepoint_statements.clear();
    m_release_statements.clear();
    const bool was_in_transaction = std::exchange(m_in_transaction, false);
    if (was_in_transaction) {
        m_gone = Gone::Lost;
        VLOG(VLogger::Warning, "DB connection {} transaction aborted", name());
        if (m_db.isOpen()) {
            if (m_db.rollback())
                VLOG(VLogger::Debug, "DB connection {} rolled back transaction", name());
            else
                VLOG(VLogger::Warning, "Rollback on close failed: {}", m_db.lastError().text());
        }
    }
    if (m_db.isOpen()) {
        // Before the socket closes: its number may be taken by another file right after.
        m_manager->forget_socket(this);
        m_db.close();
        VLOG(VLogger::Debug, "Closed DB connection {}", name());
    } else {
        VLOG(VLogger::Trace, "DB connection {} is already closed", name());
    }
    // With no session to reach any more.
    m_stale.clear();
}

std::optional<QSqlError> Connection::begin(bool writing)
{
    // Every SQLite transaction takes the write lock at its begin: one that read first and wrote
    // then would fail at that write once another connection of this process (a storage thread)
    // committed meanwhile, and waiting does not help it.
    (void)writing;
    if (m_type == Type::Sqlite) {
        if (m_lock_priority)
            m_manager->priority_lock_wait(true);
        QSqlQuery query(m_db);
        const bool begun = query.exec(QStringLiteral("BEGIN IMMEDIATE"));
        if (m_lock_priority)
            m_manager->priority_lock_wait(false);
        if (begun)
            return std::nullopt;
        return query.lastError();
    }
    if (m_db.transaction())
        return std::nullopt;
    return m_db.lastError();
}

void Connection::transaction(const VDb::Connection& /*handle*/, bool writing)
{
    // A transaction that ended under its owner is ended by the owner (rollback) before the next.
    check_usable();
    if (m_in_transaction) {
        VLOG(VLogger::Warning, "DB connection {} already has a transaction in progress", name());
        return;
    }
    open();
    if (std::optional<QSqlError> failed = begin(writing)) {
        QSqlError error = *failed;
        VLOG(VLogger::Debug, "Failed to begin transaction: {} (driver code: {})", error.text(),
             error.nativeErrorCode());
        if (!on_error(error))
            throw_error(error);
        VLOG(VLogger::Warning, "Error when beginning a transaction: {}\nReconnecting to the database",
             error.databaseText());
        open();
        if (const std::optional<QSqlError> again = begin(writing)) {
            error = *again;
            VLOG(VLogger::Debug, "Failed to begin transaction: {} (driver code: {})", error.text(),
                 error.nativeErrorCode());
            raise(error);
        }
    }
    VLOG(VLogger::Debug, "DB connection {} started transaction", name());
    m_in_transaction = true;
    m_savepoints = 0;
}

namespace {

QString savepoint_name(int depth)
{
    return QStringLiteral("vdb_unit_%1").arg(depth);
}

} // namespace

bool Connection::run_savepoint_statement(std::vector<std::unique_ptr<QSqlQuery>>& cache, const QString& verb,
                                         int depth, QSqlError& error)
{
    // The servers prepare only queries and data changes, not transaction control.
    if (m_type != Type::Sqlite) {
        QSqlQuery query(m_db);
        if (query.exec(verb + savepoint_name(depth)))
            return true;
        error = query.lastError();
        return false;
    }
    if (cache.size() < std::size_t(depth))
        cache.resize(std::size_t(depth));
    std::unique_ptr<QSqlQuery>& statement = cache[std::size_t(depth - 1)];
    if (statement && statement->exec())
        return true;
    statement = std::make_unique<QSqlQuery>(m_db);
    if (statement->prepare(verb + savepoint_name(depth)) && statement->exec())
        return true;
    error = statement->lastError();
    statement.reset();
    return false;
}

QString Connection::savepoint()
{
    if (!m_in_transaction)
        throw Exception("No transaction in progress for a savepoint");
    check_usable();
    const int depth = ++m_savepoints;
    QSqlError error;
    if (!run_savepoint_statement(m_savepoint_statements, QStringLiteral("SAVEPOINT "), depth, error)) {
        --m_savepoints;
        raise(error);
    }
    return savepoint_name(depth);
}

void Connection::release_savepoint(const QString& name)
{
    check_usable();
    // Units end in the reverse order of their start: the innermost is the one released.
    QSqlError error;
    if (name == savepoint_name(m_savepoints)) {
        if (!run_savepoint_statement(m_release_statements, QStringLiteral("RELEASE SAVEPOINT "), m_savepoints, error))
            raise(error);
    } else {
        QSqlQuery query(m_db);
        if (!query.exec(QStringLiteral("RELEASE SAVEPOINT ") + name))
            raise(query.lastError());
    }
    --m_savepoints;
}

void Connection::rollback_to_savepoint(const QString& name)
{
    check_usable();
    QSqlQuery query(m_db);
    // Released too, so that the next unit of the same depth gets a fresh one.
    if (!query.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name) ||
        !query.exec(QStringLiteral("RELEASE SAVEPOINT ") + name))
        raise(query.lastError());
    --m_savepoints;
}

void Connection::commit(const VDb::Connection& /*handle*/)
{
    if (m_gone != Gone::No) {
        // A transaction that ended before its commit: the commit must not pass for one. The server
        // keeps none of it; what it still has open is ended here.
        if (std::exchange(m_in_transaction, false) && m_db.isOpen() && !m_db.rollback())
            VLOG(VLogger::Debug, "Rollback of a transaction given up: {}", m_db.lastError().text());
        mark_retryable(m_retryable);
        if (std::exchange(m_gone, Gone::No) == Gone::GivenUp)
            throw Deadlock("The server gave the transaction up before its commit");
        throw ConnectionLost("The connection was lost in the middle of the transaction");
    }
    if (!m_in_transaction) {
        VLOG(VLogger::Warning, "DB connection {} has no transaction in progress", name());
        return;
    }
    m_in_transaction = false;
    if (!m_db.commit()) {
        const QSqlError error = m_db.lastError();
        VLOG(VLogger::Debug, "Failed to commit transaction: {} (driver code: {})", error.text(),
             error.nativeErrorCode());
        if (on_error(error))
            throw ConnectionLost(error);
        // Some engines (SQLite on a busy database) keep the transaction open after a failed
        // COMMIT; end it, so that later statements do not run inside it.
        if (m_db.isOpen()) {
            if (m_db.rollback())
                VLOG(VLogger::Debug, "DB connection {} rolled back transaction", name());
            else
                VLOG(VLogger::Debug, "Rollback after the failed commit: {}", m_db.lastError().text());
        }
        throw_error(error);
    }
    VLOG(VLogger::Debug, "DB connection {} committed transaction", name());
}

void Connection::rollback(const VDb::Connection& /*handle*/)
{
    // A transaction that a loss or the server ended is ended by its owner here.
    m_gone = Gone::No;
    if (!m_in_transaction) {
        VLOG(VLogger::Warning, "DB connection {} has no transaction in progress", name());
        return;
    }
    m_in_transaction = false;
    if (!m_db.rollback()) {
        const QSqlError error = m_db.lastError();
        VLOG(VLogger::Debug, "Failed to rollback transaction: {} (driver code: {})", error.text(),
             error.nativeErrorCode());
        if (on_error(error))
            throw ConnectionLost(error);
        throw Exception(error);
    }
    VLOG(VLogger::Debug, "DB connection {} rolled back transaction", name());
}

bool Connection::on_error(const QSqlError& error)
{
    if (!m_driver->is_connection_lost(error) && !m_driver->is_connection_broken(m_db) &&
        !lost_without_code(error, m_type, m_db, *m_driver))
        return false;
    // The sessions older than this one's lost theirs too, most likely; the newer ones may have been
    // opened after the loss and show theirs, if any, at their next statement.
    const quint64 opened = m_opened;
    close();
    m_manager->set_connection_error(opened);
    mark_retryable(m_retryable);
    return true;
}

void Connection::raise(const QSqlError& error)
{
    if (on_error(error))
        throw ConnectionLost(error);
    throw_error(error);
}

void Connection::throw_error(const QSqlError& error)
{
    if (!m_driver->is_retryable(error))
        throw Exception(error);
    mark_retryable(m_retryable);
    if (m_in_transaction)
        m_gone = Gone::GivenUp;
    throw Deadlock(error);
}

void Connection::check_usable()
{
    switch (m_gone) {
    case Gone::No:
        return;
    case Gone::GivenUp:
        mark_retryable(m_retryable);
        throw Deadlock("The server gave the transaction up; it runs no more statements");
    case Gone::Lost:
        mark_retryable(m_retryable);
        throw ConnectionLost("The connection was lost in the middle of the transaction");
    }
}

} // namespace Priv

Connection::Connection(std::shared_ptr<Priv::Connection> connection, Handler* handler)
    : m_connection(std::move(connection)), m_handler(handler)
{
}

Connection::Connection(Manager& manager, const QSqlDatabase& db)
    : m_connection(std::make_shared<Priv::Connection>(manager, db))
{
}

Connection& Connection::operator=(const Connection& other)
{
    if (this != &other) {
        m_connection = other.m_connection;
        m_handler = other.m_handler;
    }
    return *this;
}

Connection::Connection(Connection&& other) noexcept
    : m_connection(std::move(other.m_connection)), m_handler(std::exchange(other.m_handler, nullptr))
{
}

Connection& Connection::operator=(Connection&& other) & noexcept
{
    if (this != &other) {
        m_connection = std::move(other.m_connection);
        other.m_connection.reset();
        m_handler = std::exchange(other.m_handler, nullptr);
    }
    return *this;
}

Connection::~Connection() = default;

Connection::Unit::Unit(const Connection& handle) : m_connection(&handle)
{
    if (handle->in_batch())
        m_in_batch = true;
    else if (handle->in_transaction())
        m_savepoint = handle->savepoint();
    else
        m_transaction.emplace(handle);
}

Connection::Unit::~Unit()
{
    if (!m_active)
        return;
    if (m_in_batch) {
        (*m_connection)->spoil_batch();
        return;
    }
    if (m_savepoint.isEmpty())
        return; // the transaction guard rolls back by itself
    try {
        (**m_connection).rollback_to_savepoint(m_savepoint);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Warning, "Failed to roll back to savepoint {}: {}", m_savepoint, e.what());
    } catch (...) {
    }
}

void Connection::Unit::commit()
{
    if (m_transaction)
        m_transaction->commit();
    else if (!m_in_batch)
        (**m_connection).release_savepoint(m_savepoint);
    m_active = false;
}

void Connection::reset()
{
    m_connection.reset();
    m_handler = nullptr;
}

void Connection::close()
{
    if (m_connection)
        m_connection->close();
    reset();
}

void Connection::lock_for_reading() const
{
    if (m_handler)
        m_handler->lock_for_reading();
}

void Connection::unlock_for_reading() const
{
    if (m_handler)
        m_handler->unlock_for_reading();
}

void Connection::lock_for_writing() const
{
    if (m_handler)
        m_handler->lock_for_writing();
}

void Connection::unlock_for_writing() const
{
    if (m_handler)
        m_handler->unlock_for_writing();
}

} // namespace VDb
