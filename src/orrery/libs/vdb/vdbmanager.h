#pragma once
// The process-wide database manager: reads the database directives, owns the driver and the
// handlers, and is the connection pool they draw from.
//
// Life cycle in a process (the daemon, once per start-up pass):
//   VDb::Manager::init(config, QString(), nullptr)   create, initialise and publish; false on failure
//   VDb::Manager::instance()                         the published manager, for every component
//   VDb::Manager::done()                             withdraw, finalise and delete it (after every
//                                                    component stopped using it)
// VDb::Manager::print_conf(os, application, config) prints the effective directives and needs no manager.
//
// The stop of the process (the daemon's SIGTERM) is bounded from begin_stop() on by the directive
// "database.stop_timeout", whatever the servers do: every storage thread (VDb::Writer) stores what
// it holds within the bound and counts what it could not; Writer::flush() returns at the bound;
// and at the bound every connection that still waits for its server is cut (its socket shut down),
// so that no thread holds the stop past it. Connections opened after the bound fail at once.

#include "vdb_export.h"
#include "vdbconnection.h"
#include "vdbdriver.h"
#include "vdbexception.h"
#include "vdbhandler.h"
#include "vdbpool.h"
#include "vdbquery.h"
#include "vdbtypes.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QReadWriteLock>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace VornPHPX {
class ConfigFile;
}

namespace VDb {

class VDB_EXPORT Manager : public Pool
{
public:
    // The configuration must outlive the manager. An empty tag names the instance "Global".
    Manager(const VornPHPX::ConfigFile& config, const QString& tag);
    ~Manager() override;

    // The published manager, or nullptr.
    static Manager* instance();
    // Creates and initialises a manager; on success stores it in *target, or publishes it when
    // target is nullptr (a manager held there before is deleted). On failure nothing changes.
    static bool init(const VornPHPX::ConfigFile& config, const QString& tag, std::unique_ptr<Manager>* target);
    // Withdraws, finalises and deletes the published manager; nothing when none is published.
    static void done();
    // The database type that the configuration names (directive database.type, SQLite by default);
    // Any when it names none, without a message.
    static Type configured_type(const VornPHPX::ConfigFile& config);
    // Writes the effective database directives, each line starting with `prefix`.
    static void print_conf(std::ostream& os, const QString& prefix, const VornPHPX::ConfigFile& config);

    bool init();
    void finalize();

    // nullptr after logging the reason (duplicate name, invalid table prefix).
    Handler* create_handler(const QString& name, const std::optional<QString>& prefix);
    Handler* handler(const QString& name) const;

    Connection connection(Handler& handler, const QString& name);
    void remove_connection(Connection&& connection);
    // A connection lost its server: the connections opened before `opened_before` (see
    // Priv::Connection::opened) likely lost theirs too and are opened again at their next use.
    // Those opened since came after the loss, most likely, and are left alone: flagging them would
    // reopen healthy sessions once per connection that notices the same loss. All by default.
    void set_connection_error(quint64 opened_before = std::numeric_limits<quint64>::max()) const;
    // Numbers each opening of a connection, ascending.
    quint64 next_open_sequence() { return ++m_open_sequence; }

    // Arms the stop's bound (see above); a second call changes nothing.
    void begin_stop();
    bool stopping() const;
    // When the stop's bound is over; Forever while the manager is not stopping or has no bound.
    QDeadlineTimer stop_deadline() const;
    bool stop_bound_over() const;
    // "database.stop_timeout" in milliseconds: 30 s without the directive, 0 for no bound.
    int stop_timeout_ms() const;
    // SQLite has one write lock per file. A connection with the lock priority (the reservation of
    // request ids) counts itself here while it waits for the lock; the storage threads then end
    // their batch after the item in hand and begin the next only once it took the lock, so that it
    // waits for one item at most, never behind a queue of batches.
    void priority_lock_wait(bool waiting);
    bool priority_lock_wanted() const { return m_priority_waiters.load(std::memory_order_relaxed) > 0; }
    // Waits until no connection with the lock priority waits for the lock, or until `deadline`.
    void yield_to_priority_lock(QDeadlineTimer deadline) const;
    // An open connection's socket, cut at the stop's bound; false when the bound is over already.
    // A connection forgets its socket before it closes it.
    bool watch_socket(const void* connection, int socket);
    void forget_socket(const void* connection);

    QString get_prefix(const QString& prefix) const;
    QHash<QString, QString> get_vars() const;
    LockingPolicy locking_policy() const;
    QString get_dsn() const;

    Type type() const { return m_type; }
    const std::optional<QString>& global_prefix() const { return m_global_prefix; }
    const Driver* driver() const { return m_driver.get(); }
    const QString& instance_name() const { return m_instance_name; }
    const VornPHPX::ConfigFile& config() const { return m_config; }
    const std::vector<Handler*>& handlers() const { return m_handlers; }

protected:
    std::shared_ptr<Priv::Connection> add_database(const QString& connection_name) override;
    void remove_database(const QString& connection_name) const override;

private:
    // Waits for the stop's bound, then cuts the sockets of every watched connection.
    void watch_stop_bound(QDeadlineTimer deadline);
    void end_stop_watch();

    const VornPHPX::ConfigFile& m_config;
    Type m_type = Type::Any;
    std::optional<QString> m_global_prefix;
    std::unique_ptr<Driver> m_driver;
    QString m_instance_name;
    std::vector<Handler*> m_handlers;
    std::atomic<quint64> m_open_sequence{0};

    mutable std::mutex m_stop_mutex;
    std::condition_variable m_stop_wake;
    bool m_stopping = false;
    bool m_bound_over = false;
    bool m_stop_watch_ended = false;
    QDeadlineTimer m_stop_deadline{QDeadlineTimer::Forever};
    std::unordered_map<const void*, int> m_sockets;
    std::atomic<int> m_priority_waiters{0};
    mutable std::mutex m_priority_mutex;
    mutable std::condition_variable m_priority_wake;
    std::thread m_stop_watch;

    static std::unique_ptr<Manager> s_instance;
    static QReadWriteLock s_instance_mx;
};

} // namespace VDb
