/*
 * Collects the socket settings from the configuration file and then the command line, and prints
 * them back as directives. parse_option resets the fields, lets read_config fill them and, if that
 * succeeds, appends the -s addresses, which add to the configured ones and do not replace them. A
 * bad value stops either stage: read_config throws, while an option prints its reason and returns
 * false.
 */
#include "ox_sock_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_install_dirs.h>
#include <ox_listen_address.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QRegularExpression>

#include <VLogger.h>
#include <fmt/format.h>
#include <iostream>

namespace Socket {

namespace {

bool valid_interface(const QString& text)
{
    // The parsed address and port are dropped: the verdict is all that counts, and interfaces
    // keeps the text.
    QHostAddress address;
    quint16 port = 0;
    return VornPHPX::parse_listen_address(text, address, port);
}

} // namespace

// The zero entry marks the end, since users of the bare pointer get no count.
const VCmdLine::Option Args::OPTIONS[] = {
    {'s', "socket-interface", VCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

void Args::reset()
{
    // The parsing below appends to interfaces, so without the clear a second parse would list the
    // addresses twice.
    listen_path.clear();
    interfaces.clear();
    access = QStringLiteral("ug");
    login = {};
    output = {};
}

bool Args::parse_option(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    reset();
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { read_config(config->configFile()); }) &&
           VornPHPX::read_options(OPTIONS, argc, argv, std::cerr, [this](char, const char* argument) {
               const QString text = QString::fromUtf8(argument);
               if (!valid_interface(text)) {
                   std::cerr << fmt::format("Invalid TCP/IP socket server interface '{}'{}\n\n", argument,
                                            VornPHPX::listen_address_problem(text));
                   return false;
               }
               interfaces.append(text);
               return true;
           });
}

void Args::read_config(const VornPHPX::ConfigFile& config)
{
    listen_path = config.value<QString>(QStringLiteral("socket.listen"),
                                        VornPHPX::var_dir() + QStringLiteral("/run/orreryd.sock"));
    access = config.value<QString>(QStringLiteral("socket.access"), QStringLiteral("ug"));
    static const QRegularExpression other_letters(QStringLiteral("[^ug]"));
    // Order and repeats do not matter: 'u', 'gu' and 'uu' pass, while 'ux' and an empty value
    // throw.
    if (access.isEmpty() || access.contains(other_letters))
        throw VException(fmt::format("Invalid value '{}' for the directive 'socket.access'", access));
    for (const QString& text : config.get_values(QStringLiteral("socket.interface"))) {
        // Judged here, so that a check with -C refuses what the start would.
        if (!valid_interface(text))
            throw VException(fmt::format("Invalid TCP/IP socket server interface '{}'{}", text,
                                         VornPHPX::listen_address_problem(text)));
        interfaces.append(text);
    }
    login.read(config, QStringLiteral("socket"));
    output.read(config, QStringLiteral("socket"));
}

// Shows the merged result, so addresses given with -s appear as socket.interface lines too.
void Args::print_config(std::ostream& out) const
{
    out << fmt::format("{}.socket.listen='{}'\n", application_name, listen_path);
    out << fmt::format("{}.socket.access='{}'\n", application_name, access);
    for (const QString& i : interfaces)
        out << fmt::format("{}.socket.interface='{}'\n", application_name, i);
    login.print(out, application_name, QStringLiteral("socket"));
    output.print(out, application_name, QStringLiteral("socket"));
}

} // namespace Socket
