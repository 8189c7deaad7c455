#pragma once
// Connection handles, the shared connection behind them, and the scoped transaction guard.
// A handle, its connection and its guards belong to the thread that obtained the handle.

#include "vdb_export.h"
#include "vdbexception.h"
#include "vdbtypes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class QSqlError;

namespace VDb {

class Driver;
class Handler;
class Manager;
class Connection;

namespace Priv {

class CachedStatement;

// One Qt database connection, shared by every handle of one thread and full connection name.
class VDB_EXPORT Connection
{
public:
    Connection(Manager& manager, const QSqlDatabase& db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Puts the driver's connection parameters on the database, once.
    void init_connection(const VDb::Connection& handle);

    // Opens the database unless it is open; reopens it, with its statements prepared anew, when
    // another connection reported a loss. Throws ConnectionLost when the server cannot be reached,
    // when the reopen ended a transaction in progress, and once the manager's stop bound is over.
    void open();
    // Rolls back a transaction in progress and closes; never throws.
    void close();

    // Transactions do not nest: a begin inside a transaction only warns. A transaction on SQLite
    // takes the write lock at its start (BEGIN IMMEDIATE), waiting for it like for any lock: one
    // that began with a read lock would have to upgrade it, which SQLite refuses at once while
    // another connection commits, and the storage threads commit all the time. `writing` says so
    // explicitly; every transaction is treated as writing.
    void transaction(const VDb::Connection& handle, bool writing = false);
    void commit(const VDb::Connection& handle);
    void rollback(const VDb::Connection& handle);

    // Savepoints inside the transaction in progress; each returns the savepoint's name, or takes it.
    QString savepoint();
    void release_savepoint(const QString& name);
    void rollback_to_savepoint(const QString& name);

    // True when the error means the server connection was lost; then this connection is closed (its
    // prepared statements with it) and every other pooled connection of the manager flagged.
    bool on_error(const QSqlError& error);
    // Throws the error after on_error: as ConnectionLost when the connection was lost.
    [[noreturn]] void raise(const QSqlError& error);
    // Throws an error that did not cost the connection: as Deadlock when the server gave the
    // transaction up (a deadlock, a lock wait that timed out), else as Exception.
    [[noreturn]] void throw_error(const QSqlError& error);
    // A transaction that the server gave up, or whose connection was lost, runs nothing more until
    // its owner ends it (commit, which then throws, or rollback): the statements after it would
    // run outside of any transaction (on MariaDB after a deadlock, on a reopened connection after a
    // loss) and be kept whatever becomes of the rest. Throws Deadlock or ConnectionLost until then.
    void check_usable();
    // Whether a statement since the last call met a Retryable failure, which the statement's caller
    // may have caught; clears it.
    bool take_retryable() { return std::exchange(m_retryable, false); }
    // Replaces the connection-error flag atomically and returns its previous value.
    bool connection_error_flag(bool value) { return m_connection_error.exchange(value); }
    // When the database was last opened, in the manager's sequence of openings; 0 before.
    quint64 opened() const { return m_opened.load(); }

    // Named statements prepared once per connection: a query that finds its statement here, not in
    // use by another query of this thread, takes the prepared one over instead of preparing it
    // again, and hands it back when it is done.
    struct PreparedStatement {
        std::optional<QSqlQuery> query; // none while a query has it
        QStringList placeholders;
    };
    std::shared_ptr<PreparedStatement> prepared(const QByteArray& key) const { return m_prepared.value(key); }
    void keep_prepared(const QByteArray& key, std::shared_ptr<PreparedStatement> statement);
    // The statements of a storage thread's hot path (VDb::Prepared), by name.
    std::shared_ptr<CachedStatement> hot_statement(const char* name) const;
    void keep_hot_statement(const char* name, std::shared_ptr<CachedStatement> statement);
    // A statement prepared on an earlier opening of the database, kept until the next close: on
    // PostgreSQL, letting it go now would deallocate its name on the new session, which does not know
    // it, and that error would abort a transaction in progress.
    void keep_stale(QSqlQuery&& query) { m_stale.push_back(std::move(query)); }

    // A storage thread's batch: the units inside it take no savepoint (one per item costs more than
    // the item's rows), and a unit that ends without its commit spoils the batch, which the writer
    // then rolls back and runs again item by item.
    void begin_batch()
    {
        m_in_batch = true;
        m_batch_spoiled = false;
    }
    // Ends the batch; true when a unit spoiled it.
    bool end_batch()
    {
        m_in_batch = false;
        return std::exchange(m_batch_spoiled, false);
    }
    bool in_batch() const { return m_in_batch && m_in_transaction; }
    void spoil_batch() { m_batch_spoiled = true; }
    bool batch_spoiled() const { return m_batch_spoiled; }

    bool in_transaction() const { return m_in_transaction; }
    bool initialized() const { return m_initialized; }
    Type type() const { return m_type; }
    const Driver* driver() const { return m_driver; }
    QSqlDatabase& database() { return m_db; }
    const QSqlDatabase& database() const { return m_db; }
    QString name() const { return m_db.connectionName(); }

    // SQLite's wait for a lock that another connection (or process) holds, called by SQLite before
    // each retry: true to wait once more. It waits as long as the connection's busy time-out, but
    // never past the stop's bound, so that no stop waits for a writer of another process beyond it.
    bool busy_wait(int count);
    // SQLite: this connection's transactions are short and must not wait behind a storage thread's
    // batch (Manager::priority_lock_wait); it looks for the lock every millisecond or two.
    void set_lock_priority(bool priority) { m_lock_priority = priority; }

private:
    // Begins on the database; the error when it refused.
    std::optional<QSqlError> begin(bool writing);
    // Runs "<verb> vdb_unit_<depth>"; on SQLite through a statement prepared once per depth, since
    // a batch of a storage thread runs a SAVEPOINT and a RELEASE for every item. Falls back to a
    // fresh statement when the prepared one went with a closed connection.
    bool run_savepoint_statement(std::vector<std::unique_ptr<QSqlQuery>>& cache, const QString& verb, int depth,
                                 QSqlError& error);

    QSqlDatabase m_db;
    Manager* m_manager;
    const Driver* m_driver;
    Type m_type;
    bool m_initialized = false;
    bool m_in_transaction = false;
    int m_savepoints = 0;
    bool m_in_batch = false;
    bool m_batch_spoiled = false;
    // What ended the transaction in progress before its owner did.
    enum class Gone { No, GivenUp, Lost };
    Gone m_gone = Gone::No;
    // A Retryable failure since take_retryable.
    bool m_retryable = false;
    QHash<QByteArray, std::shared_ptr<PreparedStatement>> m_prepared;
    // Looked up by the caller's name as it is: a storage thread looks its statements up for every row.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::shared_ptr<CachedStatement>, NameHash, std::equal_to<>> m_hot;
    std::vector<QSqlQuery> m_stale;
    std::vector<std::unique_ptr<QSqlQuery>> m_savepoint_statements; // by depth - 1
    std::vector<std::unique_ptr<QSqlQuery>> m_release_statements;
    std::atomic<bool> m_connection_error{false};
    std::atomic<quint64> m_opened{0};
    // SQLite: how long a lock is waited for, and since when the current wait lasts.
    int m_busy_timeout_ms = 5000;
    QElapsedTimer m_busy_since;
    bool m_lock_priority = false;
};

} // namespace Priv

// A cheap value handle of a pooled connection; empty when default-constructed.
class VDB_EXPORT Connection
{
public:
    class Transaction;
    class Unit;

    Connection() = default;
    explicit Connection(std::shared_ptr<Priv::Connection> connection, Handler* handler = nullptr);
    Connection(Manager& manager, const QSqlDatabase& db);

    Connection(const Connection& other) = default;
    Connection& operator=(const Connection& other);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) & noexcept;
    ~Connection();

    Priv::Connection* operator->() const { return m_connection.get(); }
    Priv::Connection& operator*() const { return *m_connection; }
    Priv::Connection* get() const { return m_connection.get(); }
    const std::shared_ptr<Priv::Connection>& shared() const { return m_connection; }
    Handler* handler() const { return m_handler; }

    // A handle counts as open when it holds a connection.
    bool is_open() const { return bool(m_connection); }
    explicit operator bool() const { return is_open(); }
    // The database type of the connection; Any for an empty handle.
    Type type() const { return m_connection ? m_connection->type() : Type::Any; }

    // Drops this handle's share of the connection.
    void reset();
    // Closes the database connection (rolling back a transaction in progress) and empties the handle.
    void close();

    // Forwarded to the handler, which decides by its locking switch and policy; nothing without one.
    void lock_for_reading() const;
    void unlock_for_reading() const;
    void lock_for_writing() const;
    void unlock_for_writing() const;

private:
    std::shared_ptr<Priv::Connection> m_connection;
    Handler* m_handler = nullptr;
};

// Commit-or-rollback scope: only an explicit commit() keeps the work, leaving the scope otherwise
// rolls it back. Inside a transaction already in progress it begins nothing but still commits or
// rolls back that transaction.
class Connection::Transaction
{
public:
    explicit Transaction(const Connection& handle) : connection(&handle)
    {
        (*handle).transaction(handle);
        active = true;
    }

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit()
    {
        (**connection).commit(*connection);
        active = false;
    }

    ~Transaction()
    {
        if (!active)
            return;
        try {
            (**connection).rollback(*connection);
        } catch (const VDb::Exception&) {
            // The rollback logged its failure; a destructor lets nothing out.
        } catch (...) {
        }
    }

    const Connection* connection;
    bool active = false;
};

// One unit of work that is kept or undone as a whole: a transaction of its own, or a savepoint
// when the connection is inside a transaction already. Inside a storage thread's batch it is
// neither: it only tells the batch when it ends without its commit. Only an explicit commit()
// keeps the work.
class VDB_EXPORT Connection::Unit
{
public:
    explicit Unit(const Connection& handle);
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit();

    void commit();
    bool is_savepoint() const { return !m_savepoint.isEmpty(); }

private:
    const Connection* m_connection;
    std::optional<Transaction> m_transaction;
    QString m_savepoint;
    bool m_in_batch = false;
    bool m_active = true;
};

} // namespace VDb
