#pragma once
// "orreryctl database test": whether the configured database can be reached and written to, with
// a scratch table of its own that it creates, fills and drops (on SQLite in a scratch file, which
// it removes). It runs whether or not the daemon runs.

#include "orreryctl_command.h"

namespace OrreryCtl::Database {

class Test : public Command
{
    Q_OBJECT

public:
    explicit Test(Module* module);

    void print_help() override;
    // The options, then the test; what follows the options goes back to the module.
    Result execute(QStringList& args) override;
    Result run() override;

    const QString& table_prefix() const { return m_table_prefix; }

private:
    static constexpr const char* DEFAULT_TABLE_PREFIX = "orreryctl";
    QString m_table_prefix = QLatin1String(DEFAULT_TABLE_PREFIX);
};

} // namespace OrreryCtl::Database
