#pragma once
// The node link's settings: endpoints, request and node time-outs, and the peers allowed to
// connect. Written only while the daemon parses its arguments; read by both threads afterwards.

#include "ox_zmq_peer_filter.h"

#include <ox_data_bound.h>

#include <QByteArray>
#include <QString>

#include <VCmdLine.h>
#include <VTime.h>
#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace ZMQ {

struct Args {
    QString applicationName;
    QByteArray endpoint = "tcp://127.0.0.1:10090";
    QByteArray pubEndpoint = "tcp://127.0.0.1:10092";
    VTime::Duration phpRequestTimeout{600, 0};
    // How long a request whose data was taken may send nothing before it gives its room for
    // storage back to others that want it (it ends as at the request time-out).
    VTime::Duration phpRequestIdleTimeout{30, 0};
    VTime::Duration activeTimeout{300, 0};
    VTime::Duration idleTimeout{600, 0};
    VTime::Duration removeTimeout{86400, 0};
    // Peers whose connections the sockets accept; the loopback networks by default.
    PeerFilter allowedPeers = PeerFilter::loopback();
    // The request history's bound on a posted or response body, on the headers and on the
    // superglobals of a request, which the worker cuts at while it decodes them, before they reach
    // the main thread (the history's directive, read as the history reads it).
    qsizetype maxRequestDataChars = Orrery::DataBound::chars(Orrery::DataBound::DefaultMiB);
    // Where the node link's own request-id counter keeps the end of its reserved ids (when no
    // plug-in hands the ids out): beside the databases (database.path).
    QString requestIdFile;

    // The two options, both taking an endpoint; ends with a zero entry.
    static const VCmdLine::Option* options();
    static void printUsage(std::ostream& out);

    // The plug-in's option and directive hook: the application name, the directives, then -z and
    // -Z, which win over the directives; false after the reason is logged or printed.
    bool parse(int argc, char** argv, VornPHPX::IAppConfig* config);
    // Reads the directives (keys without the application prefix); throws VException on a bad
    // value, keeping the values accepted before it.
    void readConfig(const VornPHPX::ConfigFile& config);
    // Applies -z and -Z; false (after a line on `err`) when one of them lacks its argument.
    bool parseCommandLine(int argc, char** argv, std::ostream& err);
    void printConfig(std::ostream& out) const;
};

} // namespace ZMQ
