#pragma once
// A small handler tree for the frame's tests and its fuzz target: module "alpha" with the commands
// "one" (alias "uno") and "two", "one" with the subcommands "x" and "y"; module "beta" with a
// command "one" without subcommands. Each leaf records what it ran with into a shared journal once
// its work begins, and each help what it printed, as a check of the line (which reads the words
// with the output muted) leaves it: a journal holds what a user would have seen done.

#include "orreryctl_app.h"
#include "orreryctl_command.h"
#include "orreryctl_line_check.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_subcommand.h"

#include <QStringList>

namespace OrreryCtlTest {

using namespace OrreryCtl;

// A help's entry: help is output, which a check of the line does not show.
inline void note(QStringList* journal, const QString& entry)
{
    if (!LineCheck::running())
        journal->append(entry);
}

// A leaf: takes "--name"/"-n" VALUE, "--force" and plain words up to "--"; records them.
class Leaf : public SubCommand
{
public:
    Leaf(Command* parent, const QString& name, QStringList* journal)
        : SubCommand(parent, name, QStringLiteral("Leaf %1").arg(name)), m_journal(journal)
    {
    }

    void print_help() override { note(m_journal, name() + QStringLiteral(":help")); }

    Result execute(QStringList& args) override
    {
        QString value;
        bool force = false;
        QStringList words;
        while (!args.isEmpty() && args.constFirst() != QLatin1String("--")) {
            Result m = match_option_value(args, QStringLiteral("--name"), QStringLiteral("-n"), &value);
            if (m == OPTION_MISSING_VALUE)
                return STOP_FAILURE;
            if (m == OPTION_MATCHED)
                continue;
            m = match_flag(args, QStringLiteral("--force"), nullptr);
            if (m == OPTION_MATCHED) {
                force = true;
                continue;
            }
            if (args.constFirst().startsWith(QLatin1Char('-')))
                return STOP_FAILURE;
            words.append(args.takeFirst());
        }
        QStringList parts;
        if (!value.isEmpty())
            parts << QStringLiteral("name=") + value;
        if (force)
            parts << QStringLiteral("force");
        parts << words;
        LineCheck::work_begins();
        m_journal->append(QStringLiteral("%1(%2)").arg(name(), parts.join(QLatin1Char(' '))));
        return CONTINUE;
    }

private:
    QStringList* m_journal;
};

class One : public Command
{
public:
    One(Module* module, QStringList* journal)
        : Command(module, QStringLiteral("one"), QStringLiteral("The first command")), m_journal(journal)
    {
        add_alias(QStringLiteral("uno"));
    }
    void print_help() override { note(m_journal, QStringLiteral("one:help")); }

private:
    QStringList* m_journal;
};

// Its "--help" prints and goes on with the remaining words.
class Two : public Command
{
public:
    Two(Module* module, QStringList* journal)
        : Command(module, QStringLiteral("two"), QStringLiteral("The second command")), m_journal(journal)
    {
    }
    void print_help() override { note(m_journal, QStringLiteral("two:help")); }
    Result help() override
    {
        print_help();
        return CONTINUE;
    }
    Result execute(QStringList& args) override
    {
        QStringList words;
        while (!args.isEmpty() && args.constFirst() != QLatin1String("--"))
            words.append(args.takeFirst());
        LineCheck::work_begins();
        m_journal->append(QStringLiteral("two(%1)").arg(words.join(QLatin1Char(' '))));
        return CONTINUE;
    }

private:
    QStringList* m_journal;
};

class TestModule : public Module
{
public:
    TestModule(App* app, const QString& name, QStringList* journal)
        : Module(app, name, QStringLiteral("Test module %1").arg(name)), m_journal(journal)
    {
    }
    void print_help() override
    {
        note(m_journal, name() + QStringLiteral(":help"));
        print_help_layout("\nTest {1} of {0}\n\nCOMMANDS:\n");
    }

private:
    QStringList* m_journal;
};

// Registers "alpha" and "beta" with the application.
inline void add_test_modules(App& app, QStringList* journal)
{
    auto* alpha = new TestModule(&app, QStringLiteral("alpha"), journal);
    auto* one = new One(alpha, journal);
    one->add_command(new Leaf(one, QStringLiteral("x"), journal));
    one->add_command(new Leaf(one, QStringLiteral("y"), journal));
    alpha->add_command(one);
    alpha->add_command(new Two(alpha, journal));
    app.add_module(alpha);

    auto* beta = new TestModule(&app, QStringLiteral("beta"), journal);
    beta->add_command(new One(beta, journal));
    app.add_module(beta);
}

} // namespace OrreryCtlTest
