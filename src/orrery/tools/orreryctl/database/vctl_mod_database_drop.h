#pragma once
// "orreryctl database drop": every table and the one view that the plug-ins create in the six
// databases (and, on SQLite, the request history's id blocks in their file of their own), through
// the engine that the daemon's configuration names, while the daemon is stopped; with -n only the
// listing of what would go.

#include "orreryctl_command.h"

#include <vdb.h>

#include <memory>
#include <optional>

namespace VornPHPX {
class ConfigFile;
}

namespace OrreryCtl::Database {

struct DatabaseInfo;

class Drop : public Command
{
    Q_OBJECT

public:
    explicit Drop(Module* module);
    ~Drop() override;

    void print_help() override;
    // The flags, then the drop; what follows the flags goes back to the module.
    Result execute(QStringList& args) override;
    Result run() override;

    // Open on success; not open after the reason was logged.
    VDb::Connection open_database(const QString& name, const std::optional<QString>& prefix);
    bool check_database_file(const QString& name);
    bool drop_table(const VDb::Connection& connection, const QString& table);
    bool drop_view(const VDb::Connection& connection, const QString& view);

private:
    struct Objects;
    bool drop_database(const DatabaseInfo& database, const Objects& objects);
    // SQLite: the request history's id blocks, in their file beside its database; nothing to drop
    // when the file is not there.
    bool drop_id_blocks();
    bool drop_object(const VDb::Connection& connection, const QString& name, bool view);

    const VornPHPX::ConfigFile* m_config = nullptr;
    std::unique_ptr<VDb::Manager> m_manager;
    bool m_yes = false;
    bool m_dry_run = false;
};

} // namespace OrreryCtl::Database
