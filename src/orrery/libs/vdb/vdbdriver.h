#pragma once
// Adapters for the three database types: directives, connection names and parameters, the step
// after opening, error classification, locking policy and the type vocabulary of statements.
// Configured once, then only read, from any thread.

#include "vdb_export.h"
#include "vdbtypes.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <ostream>

class QSqlDatabase;
class QSqlError;

namespace VornPHPX {
class ConfigFile;
}

namespace VDb {

class Handler;

class VDB_EXPORT Driver
{
public:
    Driver(QString name, Type type);
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // A driver of the given type, or an empty pointer for any other value.
    static std::unique_ptr<Driver> create(QString name, Type type);

    virtual bool configure(const VornPHPX::ConfigFile& config) = 0;
    virtual void log_config() const = 0;
    virtual void print_conf(std::ostream& os, const QString& prefix) const = 0;
    virtual QString get_dsn() const = 0;
    virtual QString get_connection_name(const Handler& handler, const QString& name) const = 0;
    virtual QString get_db_name(const Handler& handler) const = 0;
    virtual void set_params(const Handler& handler, QSqlDatabase& db) const = 0;
    virtual QString get_location(const QSqlDatabase& db) const = 0;
    virtual bool post_open(QSqlDatabase& db) const = 0;
    virtual bool is_ignored_error(const QSqlError& error, QFlags<ExecPolicy::Flag> flags) const = 0;
    virtual bool is_connection_lost(const QSqlError& error) const = 0;
    // The client library reports the server connection as broken, whatever the last error said.
    virtual bool is_connection_broken(const QSqlDatabase& db) const;
    // Whether the server still answers on the connection: asked only after an error that carries no
    // server code, which the client library may have met on a session that the server ended (after
    // a crash of the server, the old sessions break only at their next use) while it still calls the
    // connection open. True where there is nothing to ask (SQLite).
    virtual bool answers(const QSqlDatabase& db) const;
    // The server gave the transaction up to break a deadlock, or a lock wait timed out: the same
    // work may succeed when it runs again.
    virtual bool is_retryable(const QSqlError& error) const;
    // A schema statement (CREATE, ALTER, DROP) that ran again after its connection was lost failed
    // because the lost run did its work before the loss: what it makes (a table, column, index or
    // constraint) is there, or what it drops is gone. Never on SQLite, which loses no connection.
    virtual bool is_done_by_lost_run(const QSqlError& error) const;
    // A schema statement met the same work of another session at the same time (most often the
    // statement of this connection's lost session, which the server still runs), and the server's
    // catalogue reports the object it makes as a duplicate: run again, it finds the object made.
    virtual bool is_schema_race(const QSqlError& error) const;
    // An opening (or its set-up) failed because the server ended the session during it (a restart,
    // sessions ended by an administrator or a proxy): the server was reached and a new opening may
    // succeed. Not for a refusal of the configuration (a wrong password, an unknown database).
    virtual bool is_lost_while_opening(const QSqlError& error) const;
    // The socket of an open server connection, -1 for none (SQLite, a closed connection).
    virtual int socket_of(const QSqlDatabase& db) const;
    virtual LockingPolicy locking_policy() const = 0;
    // The texts of the type variables {serial} to {if not exists} and the version query come from
    // one table with a row per database type.
    virtual QString get_serial() const;
    virtual QString get_boolean() const;
    virtual QString get_bigint() const;
    virtual QString get_double() const;
    virtual QString get_tinyblob() const;
    virtual QString get_mediumtext() const;
    virtual QString get_create_view() const;
    virtual QString get_default_values() const;
    virtual QString get_if_not_exists() const;
    // Appended to an insert whose new row id the caller reads (Query::last_insert_id).
    virtual QString get_returning_id() const;
    // Appended to every CREATE TABLE of a handler's schema: the table's own options.
    virtual QString get_table_options() const;
    // Brings the handler's existing tables to what get_table_options asks for, on a connection of
    // the handler; the tables created by the schema already have it.
    virtual void upgrade_tables(Handler& handler, const QString& connection_name) const;
    virtual QString get_reset_seq_sql(const Handler& handler, const QString& table, const QString& column,
                                      qint64 value) const = 0;
    virtual QString get_version_query() const;

    // Appends the parts of `options` (";"-separated) whose key the list does not hold yet.
    static void merge_connect_options(QStringList& list, const QString& options);

    const QString& name() const { return m_name; }
    Type type() const { return m_type; }
    const QString& qt_driver_name() const { return m_qt_driver_name; }
    const QString& path() const { return m_path; }
    const QString& host_name() const { return m_host_name; }
    int port() const { return m_port; }
    const QString& user_name() const { return m_user_name; }
    const QString& database_name() const { return m_database_name; }
    const QString& journal_mode() const { return m_journal_mode; }
    const QString& connect_options() const { return m_connect_options; }

protected:
    // The common part of the PostgreSQL and MySQL drivers.
    struct OptionDirective {
        const char* directive; // key in the configuration
        const char* option;    // connect option it becomes, "<option>=<value>"
    };
    bool configure_server(const VornPHPX::ConfigFile& config, int default_port, QStringList options,
                          std::initializer_list<OptionDirective> directives);
    void log_server_config(const char* title) const;
    void print_server_conf(std::ostream& os, const QString& prefix) const;
    QString server_dsn(const char* scheme) const;
    // The connect options, then those of `defaults` whose key they do not hold.
    void set_server_params(QSqlDatabase& db, std::initializer_list<const char*> defaults) const;
    QString server_location(const QSqlDatabase& db) const;

    QString m_name;
    Type m_type;
    QString m_qt_driver_name;
    QString m_path;
    QString m_host_name;
    int m_port = 0;
    QString m_user_name;
    QString m_password;
    QString m_database_name;
    QString m_journal_mode;
    QString m_connect_options;
};

// The operations that each database type implements, declared once for the three adapters.
#define VDB_DRIVER_OPERATIONS                                                                            \
    bool configure(const VornPHPX::ConfigFile& config) override;                                         \
    void log_config() const override;                                                                    \
    void print_conf(std::ostream& os, const QString& prefix) const override;                             \
    QString get_dsn() const override;                                                                    \
    QString get_connection_name(const Handler& handler, const QString& name) const override;             \
    QString get_db_name(const Handler& handler) const override;                                          \
    void set_params(const Handler& handler, QSqlDatabase& db) const override;                            \
    QString get_location(const QSqlDatabase& db) const override;                                         \
    bool post_open(QSqlDatabase& db) const override;                                                     \
    bool is_ignored_error(const QSqlError& error, QFlags<ExecPolicy::Flag> flags) const override;        \
    bool is_connection_lost(const QSqlError& error) const override;                                      \
    LockingPolicy locking_policy() const override;                                                       \
    QString get_reset_seq_sql(const Handler& handler, const QString& table, const QString& column,       \
                              qint64 value) const override;

class VDB_EXPORT SqliteDriver : public Driver
{
public:
    explicit SqliteDriver(QString name);
    VDB_DRIVER_OPERATIONS

    // The database directory that the configuration names (directive database.path), without
    // creating it as configure does.
    static QString configured_path(const VornPHPX::ConfigFile& config);

private:
    LockingPolicy m_locking_policy = LockingPolicy::ReadWrite;
};

class VDB_EXPORT PsqlDriver : public Driver
{
public:
    explicit PsqlDriver(QString name);
    VDB_DRIVER_OPERATIONS
    bool is_connection_broken(const QSqlDatabase& db) const override;
    bool answers(const QSqlDatabase& db) const override;
    bool is_retryable(const QSqlError& error) const override;
    bool is_done_by_lost_run(const QSqlError& error) const override;
    bool is_schema_race(const QSqlError& error) const override;
    bool is_lost_while_opening(const QSqlError& error) const override;
    int socket_of(const QSqlDatabase& db) const override;
    QString get_returning_id() const override;
};

class VDB_EXPORT MysqlDriver : public Driver
{
public:
    explicit MysqlDriver(QString name);
    VDB_DRIVER_OPERATIONS
    bool answers(const QSqlDatabase& db) const override;
    bool is_retryable(const QSqlError& error) const override;
    bool is_done_by_lost_run(const QSqlError& error) const override;
    bool is_lost_while_opening(const QSqlError& error) const override;
    int socket_of(const QSqlDatabase& db) const override;
    QString get_table_options() const override;
    void upgrade_tables(Handler& handler, const QString& connection_name) const override;
};

#undef VDB_DRIVER_OPERATIONS

} // namespace VDb
