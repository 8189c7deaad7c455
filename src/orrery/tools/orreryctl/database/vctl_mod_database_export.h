#pragma once
// "orreryctl database export": every database, through the engine that the daemon's configuration
// names, into one export file on standard output or in a file, while the daemon is stopped.

#include "orreryctl_command.h"

#include <optional>

namespace OrreryCtl::Database {

class Export : public Command
{
    Q_OBJECT

public:
    explicit Export(Module* module);

    void print_help() override;
    // The flags, then the export; what follows the flags goes back to the module.
    Result execute(QStringList& args) override;
    Result run() override;

    Result export_database();

private:
    bool m_yes = false;
    std::optional<QString> m_file;
};

} // namespace OrreryCtl::Database
