#include "ox_sock_args.h"

#include <iappconfig.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QRegularExpression>

#include <VLogger.h>
#include <fmt/format.h>
#include <iostream>

namespace Socket {

namespace {
constexpr const char* VAR_DIR = "/opt/vorn/vornphp/var";
}

const VCmdLine::Option Args::OPTIONS[] = {
    {'s', "socket-interface", VCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

void Args::reset()
{
    listen_path.clear();
    interfaces.clear();
    access = QStringLiteral("ug");
}

bool Args::parse_option(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    reset();
    application_name = config->applicationName();
    try {
        read_config(config->configFile());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    if (argc < 1)
        return true;

    const VCmdLine cmd(OPTIONS, argc, argv);
    for (auto it = cmd.begin(); it != cmd.end(); ++it) {
        if (it->letter != 's')
            continue;
        if (it->code == VCmdLine::MissingArgument) {
            std::cerr << fmt::format("Command line option {} requires an argument.\n\n", it->text);
            return false;
        }
        if (it->code == VCmdLine::IsOption)
            interfaces.append(QString::fromUtf8(it->argument));
    }
    return true;
}

void Args::read_config(const VornPHPX::ConfigFile& config)
{
    listen_path = config.value<QString>(QStringLiteral("socket.listen"),
                                        QStringLiteral("%1/run/orreryd.sock").arg(QLatin1String(VAR_DIR)));
    access = config.value<QString>(QStringLiteral("socket.access"), QStringLiteral("ug"));
    static const QRegularExpression other_letters(QStringLiteral("[^ug]"));
    if (access.isEmpty() || access.contains(other_letters))
        throw VException(fmt::format("Invalid value '{}' for the directive 'socket.access'", access));
    interfaces += config.get_values(QStringLiteral("socket.interface"));
}

void Args::print_config(std::ostream& out) const
{
    out << fmt::format("{}.socket.listen='{}'\n", application_name, listen_path);
    out << fmt::format("{}.socket.access='{}'\n", application_name, access);
    for (const QString& i : interfaces)
        out << fmt::format("{}.socket.interface='{}'\n", application_name, i);
}

} // namespace Socket
