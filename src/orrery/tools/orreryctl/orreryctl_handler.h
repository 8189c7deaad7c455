#pragma once
// The base of every word handler of the command line (modules, commands, subcommands): its name,
// description and children, and the handling of one level with "-h"/"--help" as its first word.

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

namespace OrreryCtl {

class Command;

// Handler results: the high byte stops the processing of the command line, the low byte is the
// outcome (1 success, 0 failure).
using Result = uint16_t;
inline constexpr Result CONTINUE = 0;
inline constexpr Result SUCCESS = 1;
inline constexpr Result STOP_FAILURE = 256;
inline constexpr Result STOP_SUCCESS = 257;

inline constexpr bool stops(Result r)
{
    return (r & 0xFF00) != 0;
}

class Handler : public QObject
{
    Q_OBJECT

public:
    Handler(QString name, QString description);

    const QString& name() const { return m_name; }
    const QString& description() const { return m_description; }
    const QList<Command*>& children() const { return m_children; }

    virtual void print_help() = 0;
    // The arguments after the handler's own name.
    virtual Result execute(QStringList& args) = 0;
    // No argument follows the name: the help, then stop with success.
    virtual Result run();
    // "-h" or "--help" as the first argument: the same as run by default.
    virtual Result help();

    // Becomes the child's parent; the child is found by its name and by each of its aliases.
    void add_command(Command* child);
    Command* find_command(const QString& word) const;

    Result handle(QStringList& args);

protected:
    // One "  {:20}{}\n" line per child in registration order (aliases not listed).
    void print_children() const;
    // One "  name|alias|...\n" line per child in registration order (short usages).
    void print_child_names() const;
    // The dispatch loop of modules and commands: the first word may not be missing, "--" or an
    // option; then each word runs what it names with the arguments after it, one "--" separates
    // two words' argument groups and two in a row end the level. `run_word` answers no value for a
    // word that names nothing. The texts are fmt formats: `missing` gets the level's name,
    // `option` and `unknown` the word and the level's name; they go to `stream`.
    struct DispatchTexts {
        const char* missing;
        const char* option;
        const char* unknown;
    };
    Result dispatch_words(QStringList& args, const DispatchTexts& texts, FILE* stream,
                          const std::function<std::optional<Result>(const QString& word, QStringList& args)>& run_word);
    // The same over the registered children, each handed the rest through its `handle`.
    Result dispatch_children(QStringList& args, const DispatchTexts& texts, FILE* stream = stderr);

    // The next word of a level's loop with the "--" rules applied: a single "--" is dropped, the
    // end of the arguments or "--" twice in a row (the second one left in place) end the level.
    static std::optional<QString> take_word(QStringList& args);

private:
    QString m_name;
    QString m_description;
    QList<Command*> m_children;
    QMap<QString, Command*> m_children_by_name;
};

} // namespace OrreryCtl
