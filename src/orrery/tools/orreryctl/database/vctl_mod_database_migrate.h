#pragma once
// "orreryctl database migrate": every database from the engine of one configuration (FROM) to the
// engine of another (TO, by default the tool's own), through an export file in the temporary folder
// that is imported through the same open device, while the daemon is stopped.

#include "orreryctl_command.h"

namespace OrreryCtl::Database {

class Migrate : public Command
{
    Q_OBJECT

public:
    explicit Migrate(Module* module);

    void print_help() override;
    // Flags before FROM, FROM and an optional TO, then the migration; the rest goes back to the
    // module. Without arguments the help (the inherited run).
    Result execute(QStringList& args) override;

    // True when every database was exported and imported.
    bool migrate();

private:
    bool m_yes = false;
    bool m_keep = false;
    bool m_retain_ids = false;
    QString m_from;
    QString m_to;
};

} // namespace OrreryCtl::Database
