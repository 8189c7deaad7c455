/*
 * Prints the help of each module named on the command line by looking it up in the application's
 * list and calling its own print_help. Words are handled in order, and the first flag or unknown
 * name ends the command as a failure, after the help for earlier words has been printed.
 */
#include "module_help.h"

#include "orreryctl_app.h"

#include <cstdio>

namespace OrreryCtl {

ModuleHelp::ModuleHelp(App* app)
    : Module(app, QStringLiteral("help"), QStringLiteral("Print help on a module and quit"))
{
}

void ModuleHelp::print_help()
{
    // The temporary byte arrays live until the whole printf call ends, so their pointers stay
    // valid.
    std::printf("\nPrints help on a module and quits\n\nUSAGE:\n  %s %s <module>\n\nMODULES:\n",
                app()->program_name().toLocal8Bit().constData(), name().toLocal8Bit().constData());
    for (const Module* module : app()->modules())
        std::printf("  %-20s%s\n", module->name().toLocal8Bit().constData(),
                    module->description().toLocal8Bit().constData());
    std::printf("\n");
}

Result ModuleHelp::execute(QStringList& args)
{
    // An empty list would otherwise skip the loop and end as a success.
    if (args.isEmpty() || args.constFirst() == QLatin1String("--")) {
        std::printf("\nMissing MODULE\n");
        return STOP_FAILURE;
    }
    while (const std::optional<QString> word = take_word(args)) {
        if (word->startsWith(QLatin1Char('-'))) {
            std::printf("\nInvalid FLAG '%s'\n", word->toLocal8Bit().constData());
            return STOP_FAILURE;
        }
        Module* module = app()->find_module(*word);
        if (!module) {
            std::printf("\nInvalid MODULE '%s'\n", word->toLocal8Bit().constData());
            return STOP_FAILURE;
        }
        module->print_help();
    }
    return CONTINUE;
}

} // namespace OrreryCtl
