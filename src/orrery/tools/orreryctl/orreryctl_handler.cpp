/*
 * Reads one level of the command line by taking words off the front of a single argument list that
 * the levels share by reference. handle() deals with an empty list and a leading help option, then
 * leaves the rest to the derived class's execute(), which can come back through
 * dispatch_children() to pass the list to a child's handle(). A result with its high byte set ends
 * each dispatch loop it passes through, leaving later words unread.
 */
#include "orreryctl_handler.h"

#include "orreryctl_command.h"
#include "orreryctl_line_check.h"

#include "orreryctl_output.h"

namespace OrreryCtl {

Handler::Handler(QString name, QString description) : m_name(std::move(name)), m_description(std::move(description))
{
}

Result Handler::run()
{
    print_help();
    return STOP_SUCCESS;
}

Result Handler::help()
{
    print_help();
    return STOP_SUCCESS;
}

// Aliases are read once, here, so the child must already have them. A name or alias registered
// twice finds the later child, while both stay listed in the help.
void Handler::add_command(Command* child)
{
    child->setParent(this);
    m_children.append(child);
    m_children_by_name.insert(child->name(), child);
    for (const QString& alias : child->aliases())
        m_children_by_name.insert(alias, child);
}

Command* Handler::find_command(const QString& word) const
{
    return m_children_by_name.value(word, nullptr);
}

Result Handler::handle(QStringList& args)
{
    if (args.isEmpty())
        return run();
    if (args.constFirst() == QLatin1String("-h") || args.constFirst() == QLatin1String("--help")) {
        args.removeFirst();
        const Result r = help();
        // An override of help() may return CONTINUE; execute() then gets the remaining words,
        // possibly none.
        if (stops(r))
            return r;
    }
    return execute(args);
}

void Handler::print_children() const
{
    for (const Command* child : m_children)
        print_out("  {:20}{}\n", child->name(), child->description());
}

void Handler::print_child_names() const
{
    for (const Command* child : m_children) {
        QString line = child->name();
        for (const QString& alias : child->aliases())
            line += QLatin1Char('|') + alias;
        print_out("  {}\n", line);
    }
}

Result Handler::dispatch_words(QStringList& args, const DispatchTexts& texts, FILE* stream,
                               const std::function<std::optional<Result>(const QString&, QStringList&)>& run_word)
{
    const QLatin1String separator("--");
    if (args.isEmpty() || args.constFirst() == separator) {
        print_to(stream, texts.missing, m_name);
        return STOP_FAILURE;
    }
    if (args.constFirst().startsWith(QLatin1Char('-'))) {
        print_to(stream, texts.option, args.constFirst(), m_name);
        return STOP_FAILURE;
    }
    while (const std::optional<QString> word = take_word(args)) {
        std::optional<Result> r;
        try {
            r = run_word(*word, args);
        } catch (const LineCheck::WorkBegins&) {
            // A check reached the word's work: its own words are read, the rest is the level's.
            r = CONTINUE;
        }
        if (!r) {
            print_to(stream, texts.unknown, *word, m_name);
            return STOP_FAILURE;
        }
        // SUCCESS (1) has an empty high byte, so the loop goes on to the next word; STOP_FAILURE
        // (256) leaves here.
        if (stops(*r))
            return *r;
    }
    return CONTINUE;
}

Result Handler::dispatch_children(QStringList& args, const DispatchTexts& texts, FILE* stream)
{
    return dispatch_words(args, texts, stream, [this](const QString& word, QStringList& rest) -> std::optional<Result> {
        Command* child = find_command(word);
        if (!child)
            return std::nullopt;
        return child->handle(rest);
    });
}

std::optional<QString> Handler::take_word(QStringList& args)
{
    const QLatin1String separator("--");
    while (!args.isEmpty()) {
        QString word = args.takeFirst();
        if (word != separator)
            return word;
        // With "-- -- c" the first "--" is dropped and the second ends this level; the enclosing
        // level's call then drops that one and returns "c".
        if (args.isEmpty() || args.constFirst() == separator)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace OrreryCtl
