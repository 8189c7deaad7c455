/*
 * Supplies the behaviour a plug-in's entry object inherits, and free helpers for its option and
 * directive hooks. Control enters through init, which lets initPlugin run only after the API
 * version check. The helpers answer false on failure, so a hook can pass their result straight on.
 */
#include "ox_extension_frame.h"

#include "ox_utils.h"
#include "ox_version.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>

namespace VornPHPX {

// Only the pointer `usage` is kept, not a copy, so the text must outlive the object, as a string
// literal does.
ExtensionFrameBase::ExtensionFrameBase(std::string display_name, const char* usage)
    : m_name(std::move(display_name)), m_usage(usage)
{
    VLOG(VLogger::Notice, "{} extension created", m_name);
}

ExtensionFrameBase::~ExtensionFrameBase()
{
    // The base destructor runs last, so this line appears after the plug-in's own members are
    // gone.
    VLOG(VLogger::Notice, "{} extension destroyed", m_name);
}

std::string ExtensionFrameBase::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

std::string ExtensionFrameBase::name() const
{
    return m_name;
}

bool ExtensionFrameBase::init(IApplication* app)
{
    // The order matters: on a version mismatch initPlugin is not called, so the plug-in has
    // created nothing. `app` is dereferenced and must not be null.
    return accepts_api_version(*app) && initPlugin(app);
}

void ExtensionFrameBase::printUsage(std::ostream& out) const
{
    if (m_usage)
        out << m_usage;
}

void ExtensionFrameBase::printConfig(std::ostream& /*out*/) const {}

bool ExtensionFrameBase::parseArgs(int /*argc*/, char** /*argv*/, IAppConfig* /*config*/)
{
    return true;
}

bool ExtensionFrameBase::postInit(IApplication* /*app*/)
{
    return true;
}

void ExtensionFrameBase::preFinalize(IApplication* /*app*/) {}

bool read_directives(const std::function<void()>& read)
{
    try {
        // Directives read before a throw keep their new values; exceptions of other types pass
        // through to the caller.
        read();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

bool read_options(const VCmdLine::Option* table, int argc, char** argv, std::ostream& err,
                  const std::function<bool(char letter, const char* argument)>& take)
{
    if (argc < 1)
        return true;
    const VCmdLine cmd(table, argc, argv);
    for (auto it = cmd.begin(); it != cmd.end(); ++it) {
        // This test has to come before the IsOption filter below, which would otherwise skip the
        // entry silently.
        if (it->code == VCmdLine::MissingArgument) {
            err << fmt::format("Command line option {} requires an argument.\n\n", it->text);
            return false;
        }
        // The daemon's and the other plug-ins' options.
        if (it->code != VCmdLine::IsOption)
            continue;
        // Options are handed over in command line order as they are met, so those before a refused
        // one have already taken effect.
        if (!take(it->letter, it->argument))
            return false;
    }
    return true;
}

bool check_obsolete_database_directive(const QString& application_name, const char* directive,
                                       const QString& current, const QString& expected)
{
    if (check_obsolete_db_path(current, expected))
        return true;
    // The placeholders are numbered because the directive, the fourth argument, is printed second
    // and used again at the end.
    VLOG(VLogger::Error,
         "\n'{0}.{3}' directive is obsolete and no more in use. Your\n"
         "configuration indicates that you have been using the obsolete directive and the\n"
         "SQLite database has been moved or renamed. Move or rename the SQLite database\n"
         "'{1}' to '{2}'\n"
         "and then remove the '{0}.{3}' directive.\n",
         application_name, current, expected, directive);
    return false;
}

} // namespace VornPHPX
