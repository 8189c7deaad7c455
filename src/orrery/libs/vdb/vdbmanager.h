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

#include "vdb_export.h"
#include "vdbconnection.h"
#include "vdbdriver.h"
#include "vdbexception.h"
#include "vdbhandler.h"
#include "vdbpool.h"
#include "vdbquery.h"
#include "vdbtypes.h"

#include <QHash>
#include <QReadWriteLock>
#include <QString>

#include <memory>
#include <optional>
#include <ostream>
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
    void set_connection_error() const;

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
    const VornPHPX::ConfigFile& m_config;
    Type m_type = Type::Any;
    std::optional<QString> m_global_prefix;
    std::unique_ptr<Driver> m_driver;
    QString m_instance_name;
    std::vector<Handler*> m_handlers;

    static std::unique_ptr<Manager> s_instance;
    static QReadWriteLock s_instance_mx;
};

} // namespace VDb
