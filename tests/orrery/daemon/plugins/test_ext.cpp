/*
 * Records the daemon's calls into a plug-in as lines of a trace file, so a test can read
 * afterwards which hooks ran and in what order. parseArgs has to come first: it loads the
 * directives that the later hooks act on, and until it has set the trace file, trace() drops its
 * lines. init then connects to the application's signals and finalize undoes that.
 */
#include "test_ext.h"

#include <QFile>

#include <VLogger.h>
#include <fmt/format.h>

namespace TestExt {

namespace {

const QString KEY = QStringLiteral(TEST_EXT_KEY);

// The zero entry ends the table, which commandLineOptions hands out as a bare pointer without a
// length.
const VCmdLine::Option OPTIONS[] = {
    {TEST_EXT_OPTION, nullptr, VCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

} // namespace

Extension::Extension()
{
    VLOG(VLogger::Notice, "{} extension created", name());
}

Extension::~Extension()
{
    VLOG(VLogger::Notice, "{} extension destroyed", name());
}

std::string Extension::apiVersion() const
{
    return TEST_EXT_API;
}

std::string Extension::name() const
{
    return "Test " TEST_EXT_KEY;
}

void Extension::printUsage(std::ostream& out) const
{
    out << fmt::format("  -{} <value>               Option of the {} test extension.\n", TEST_EXT_OPTION, TEST_EXT_KEY);
}

void Extension::printConfig(std::ostream& out) const
{
    out << fmt::format("{}.{}.trace_file='{}'\n", m_application, KEY, m_traceFile);
}

const VCmdLine::Option* Extension::commandLineOptions() const
{
    return OPTIONS;
}

bool Extension::parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    m_application = config->applicationName();
    m_traceFile = config->configFile().get_value(KEY + QStringLiteral(".trace_file"), QString());
    m_fail = config->configFile().get_value(KEY + QStringLiteral(".fail"), QString());
    m_register = config->configFile().get_value(KEY + QStringLiteral(".register"), QString());
    m_lookup = config->configFile().get_value(KEY + QStringLiteral(".lookup"), QString());
    m_restartOnce = config->configFile().get_value(KEY + QStringLiteral(".restart"), QString()) == QLatin1String("once");
    const VCmdLine cmd(OPTIONS, argc, argv);
    // If the option is repeated, the last one wins; if it is not given, m_option stays null and no
    // option line is traced.
    for (auto it = cmd.begin(); it != cmd.end(); ++it)
        if (it->code == VCmdLine::IsOption)
            m_option = QString::fromLocal8Bit(it->argument);
    trace(QStringLiteral("parseArgs"));
    if (!m_option.isNull())
        trace(QStringLiteral("option %1=%2").arg(QString(QLatin1Char(TEST_EXT_OPTION)), m_option));
    // The hook is traced before it reports failure, so a failing hook still leaves its line; init
    // and postInit do the same.
    return m_fail != QLatin1String("parseArgs");
}

bool Extension::init(VornPHPX::IApplication* app)
{
    trace(QStringLiteral("init"));
    connect(app, &VornPHPX::IApplication::ready, this, [this, app] {
        trace(QStringLiteral("ready running=%1").arg(app->isRunning()));
        // The trace file itself remembers the restart, as a member would not outlive this object.
        // The line must be written before requestRestart, so that the next ready finds it; without
        // a trace file nothing is remembered.
        if (m_restartOnce && !traced(QStringLiteral("restart requested"))) {
            trace(QStringLiteral("restart requested"));
            app->requestRestart();
            trace(QStringLiteral("restart returned"));
        }
    });
    connect(app, &VornPHPX::IApplication::terminating, this,
            [this, app] { trace(QStringLiteral("terminating running=%1").arg(app->isRunning())); });
    if (!m_register.isEmpty())
        app->registerInterface(m_register.toStdString(), this);
    return m_fail != QLatin1String("init");
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    trace(QStringLiteral("postInit"));
    if (!m_lookup.isEmpty()) {
        QObject* found = app->getInterface(m_lookup.toStdString());
        // qt_metacast compares interface ids as strings and returns a void pointer already
        // adjusted to that interface, hence the static_cast. An object without this exact id is
        // traced as "null", just like a missing one.
        const auto* ext = found ? static_cast<VornPHPX::IExtension*>(found->qt_metacast(VornPHPX_IExtension_iid)) : nullptr;
        const bool olderVersion = found && found->qt_metacast(ORRERY_IID_PREFIX "VornPHPX.IExtension/1.1");
        trace(QStringLiteral("lookup %1=%2 older=%3")
                  .arg(m_lookup, ext ? QString::fromStdString(ext->name()) : QStringLiteral("null"))
                  .arg(olderVersion));
    }
    return m_fail != QLatin1String("postInit");
}

void Extension::preFinalize(VornPHPX::IApplication*)
{
    trace(QStringLiteral("preFinalize"));
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    // Drops both connections made in init, so their lambdas can't use app after this point.
    disconnect(app, nullptr, this, nullptr);
    if (!m_register.isEmpty())
        app->unregisterInterface(m_register.toStdString(), this);
    trace(QStringLiteral("finalize"));
}

bool Extension::traced(const QString& line) const
{
    QFile f(m_traceFile);
    // Matches key, text and newline together; a file that can't be opened counts as not traced.
    return f.open(QIODevice::ReadOnly) && f.readAll().contains((KEY + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8());
}

void Extension::trace(const QString& line) const
{
    if (m_traceFile.isEmpty())
        return;
    // Opened and closed for each line, so traced() can read it back at once.
    QFile f(m_traceFile);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        f.write((KEY + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8());
}

} // namespace TestExt
