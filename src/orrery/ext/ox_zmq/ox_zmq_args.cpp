/*
 * Builds the node link's settings in layers: the struct's defaults, then the directives, then the
 * command line, each later one winning. parse() runs these steps in that order and checks the
 * endpoints only when all are applied. readConfig() tests a value before it stores it, and reads
 * the node time-outs from the shortest to the longest because each is compared with those already
 * accepted. printConfig() writes the outcome under the application name that parse() stored first.
 */
#include "ox_zmq_args.h"

#include "iappconfig.h"
#include "ox_data_bound.h"
#include "ox_extension_frame.h"
#include "ox_install_dirs.h"
#include "ox_zmq_request_ids.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <algorithm>
#include <iostream>

namespace ZMQ {

namespace {

using VornPHPX::ConfigFile;

const VCmdLine::Option kOptions[] = {
    {'z', "zeromq-endpoint", VCmdLine::RequiredArgument},
    {'Z', "zeromq-pub-endpoint", VCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

std::string durationText(const VTime::Duration& d)
{
    return ConfigFile::fmt_duration(d).toStdString();
}

// libzmq takes the host of "tcp://::1:5555" for an interface name and fails to bind with "No such
// device"; the endpoint is refused with what to write instead.
void checkEndpoint(const QByteArray& endpoint)
{
    const QString text = QString::fromUtf8(endpoint);
    if (!text.startsWith(QLatin1String("tcp://")))
        return;
    const QString address = text.mid(6);
    if (address.startsWith(QLatin1Char('[')) || address.count(QLatin1Char(':')) < 2)
        return;
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    throw VException(fmt::format("Invalid 0MQ endpoint '{}': an IPv6 address is written in brackets, as 'tcp://[{}]:{}'",
                                 text, address.left(colon), address.mid(colon + 1)));
}

} // namespace

const VCmdLine::Option* Args::options()
{
    return kOptions;
}

// This text is kept by hand beside kOptions: a new option needs an entry in both and a branch in
// parseCommandLine().
void Args::printUsage(std::ostream& out)
{
    out << "  -z, --zeromq-endpoint <endpoint>\n"
           "                           The ZeroMQ REQ/REP socket endpoint.\n"
           "  -Z, --zeromq-pub-endpoint <endpoint>\n"
           "                           The ZeroMQ PUB/SUB socket endpoint.\n";
}

void Args::readConfig(const ConfigFile& config)
{
    // The present value goes in as the fallback, so a directive that is not set leaves the default
    // standing.
    endpoint = config.get_value(QStringLiteral("daemon_uri"), QString::fromUtf8(endpoint)).toUtf8();
    pubEndpoint = config.get_value(QStringLiteral("daemon_pub_uri"), QString::fromUtf8(pubEndpoint)).toUtf8();
    maxRequestDataChars = Orrery::DataBound::chars(Orrery::DataBound::configuredMiB(config));
    requestIdFile = VornPHPX::database_dir(config) + QLatin1Char('/') + QLatin1String(RequestIdCounter::FileName);

    const auto minutes = ConfigFile::TimeUnit::Minutes;
    const VTime::Duration zero;

    const VTime::Duration request = config.get_duration(QStringLiteral("php_request_timeout"), minutes, phpRequestTimeout);
    if (request <= zero)
        throw VException("Invalid value for php_request_timeout");
    phpRequestTimeout = request;

    // Seconds without a unit; a day at most, past which a quiet request holds its room for no purpose.
    phpRequestIdleTimeout = config.duration_value(QStringLiteral("php_request_idle_timeout"), ConfigFile::TimeUnit::Seconds,
                                                  phpRequestIdleTimeout, VTime::Duration(1, 0), VTime::Duration(86400, 0));

    const VTime::Duration active = config.get_duration(QStringLiteral("node_data.active_timeout"), minutes, activeTimeout);
    if (active <= zero)
        throw VException("Invalid value for node_data.active_timeout");
    activeTimeout = active;

    const VTime::Duration idle = config.get_duration(QStringLiteral("node_data.idle_timeout"), minutes, idleTimeout);
    // The default is tested as well: setting only active_timeout to 10 minutes is refused here,
    // since the default idle time-out of 600 s is then no longer above it.
    if (idle <= activeTimeout)
        throw VException("Invalid value for node_data.idle_timeout");
    idleTimeout = idle;

    const VTime::Duration remove = config.get_duration(QStringLiteral("node_data.remove_timeout"), minutes, removeTimeout);
    // Has to come after the other two are stored, as it must exceed both of the accepted values,
    // not the defaults.
    if (remove <= std::max(activeTimeout, idleTimeout))
        throw VException("Invalid value for node_data.remove_timeout");
    removeTimeout = remove;

    const QList<QString> peers = config.get_values(QStringLiteral("daemon_allowed_peers"));
    // Without configured peers the loopback default stays; a configured list replaces that filter
    // instead of adding to it.
    if (!peers.isEmpty()) {
        auto filter = PeerFilter::parse(peers);
        if (!filter)
            throw VException("Invalid value for daemon_allowed_peers");
        allowedPeers = std::move(*filter);
    }
}

bool Args::parse(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    applicationName = config->applicationName();
    // The chain stops at the first step that fails. The endpoints are checked last so that a
    // malformed one in a directive does no harm when -z or -Z has replaced it.
    return VornPHPX::read_directives([&] { readConfig(config->configFile()); }) &&
           parseCommandLine(argc, argv, std::cerr) && VornPHPX::read_directives([&] {
               checkEndpoint(endpoint);
               checkEndpoint(pubEndpoint);
           });
}

bool Args::parseCommandLine(int argc, char** argv, std::ostream& err)
{
    return VornPHPX::read_options(kOptions, argc, argv, err, [this](char letter, const char* argument) {
        // kOptions holds just 'z' and 'Z', so the other branch can only be 'Z'.
        if (letter == 'z')
            endpoint = QByteArray(argument);
        else
            pubEndpoint = QByteArray(argument);
        return true;
    });
}

void Args::printConfig(std::ostream& out) const
{
    // The keys are those readConfig() looks up, with the application name in front.
    out << fmt::format("{}.daemon_uri='{}'\n", applicationName, endpoint);
    out << fmt::format("{}.daemon_pub_uri='{}'\n", applicationName, pubEndpoint);
    out << fmt::format("{}.php_request_timeout={}\n", applicationName, durationText(phpRequestTimeout));
    out << fmt::format("{}.php_request_idle_timeout={}\n", applicationName, durationText(phpRequestIdleTimeout));
    out << fmt::format("{}.node_data.active_timeout={}\n", applicationName, durationText(activeTimeout));
    out << fmt::format("{}.node_data.idle_timeout={}\n", applicationName, durationText(idleTimeout));
    out << fmt::format("{}.node_data.remove_timeout={}\n", applicationName, durationText(removeTimeout));
    out << fmt::format("{}.daemon_allowed_peers='{}'\n", applicationName, allowedPeers.toString());
}

} // namespace ZMQ
