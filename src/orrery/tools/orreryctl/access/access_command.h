#pragma once
// The base of the access module's commands: subcommands recognised by name, the argument rules
// they share, and one transaction per changing subcommand.

#include "orreryctl_command.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <string_view>

namespace OrreryCtl {

class AccessDb;
class ModuleAccess;

class AccessCommand : public Command
{
    Q_OBJECT

public:
    using Command::Command;

    // The subcommands by name; the messages of the command dispatch on standard error.
    Result execute(QStringList& args) final;

protected:
    // Runs the subcommand named `word` on the arguments after it; no value for an unknown word.
    virtual std::optional<Result> run_subcommand(const QString& word, QStringList& args) = 0;

    // The module's database, opened on first use; null when it cannot be opened (already said).
    AccessDb* access_db();

    // A required argument; `missing` is written when none is left, the next one is "--" or,
    // unless `dash_allowed`, it begins with "-".
    static std::optional<QString> take_argument(QStringList& args, bool dash_allowed, std::string_view missing);
    // A required comma list: `missing` as above, `empty` when no name is left after dropping the
    // empty parts.
    static std::optional<QStringList> take_list(QStringList& args, bool dash_allowed, std::string_view missing,
                                                std::string_view empty);
    // The optional list after an argument: taken when the next argument exists, is not "--" and
    // does not begin with "-".
    static std::optional<QStringList> take_optional_list(QStringList& args);
    static QStringList split_list(const QString& list);

    // Runs the changes in one transaction: 0 when they and the commit succeeded, else rolled back
    // and 256.
    Result change(const std::function<bool(AccessDb&)>& changes);
    // Runs a reading operation without a transaction: 0 or 256.
    Result read(const std::function<bool(AccessDb&)>& reading);
    // A subcommand of one required name (the rules of take_argument) and one change or reading.
    Result change_named(QStringList& args, bool dash_allowed, std::string_view missing,
                        const std::function<bool(AccessDb&, const QString&)>& changes);
    Result read_named(QStringList& args, bool dash_allowed, std::string_view missing,
                      const std::function<bool(AccessDb&, const QString&)>& reading);
    // Each named member must exist, checked before any change; says which one does not.
    static bool all_exist(const QStringList& names, const std::function<bool(const QString&)>& exists,
                          const char* what);
};

} // namespace OrreryCtl
