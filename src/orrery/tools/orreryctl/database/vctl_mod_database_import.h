#pragma once
// "orreryctl database import": an export file, from a file or standard input, into every database
// of the engine that the daemon's configuration names, while the daemon is stopped; all or nothing.

#include "orreryctl_command.h"

#include <optional>

namespace OrreryCtl::Database {

class ImportFile;

// The six readers, in the order of the file.
ImportFile& add_readers(ImportFile& file);

class Import : public Command
{
    Q_OBJECT

public:
    explicit Import(Module* module);

    void print_help() override;
    // The flags, then the import; what follows the flags goes back to the module.
    Result execute(QStringList& args) override;
    Result run() override;

    Result import_database();

private:
    bool m_yes = false;
    bool m_dry_run = false;
    bool m_retain_ids = false;
    std::optional<QString> m_file;
};

} // namespace OrreryCtl::Database
