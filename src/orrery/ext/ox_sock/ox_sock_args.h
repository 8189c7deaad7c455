#pragma once
// The socket directives and the -s option: the local socket file with its access letters, and the
// TCP listen addresses (kept as written; the TCP server validates them when it starts).

#include <ox_login_wait.h>
#include <ox_output_bound.h>

#include <QList>
#include <QString>

#include <ostream>

#include <VCmdLine.h>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace Socket {

class Args
{
public:
    static const VCmdLine::Option OPTIONS[];

    void reset();
    // Reads the directives, then the -s options; false (with the reason logged or printed) stops the start.
    bool parse_option(int argc, char** argv, VornPHPX::IAppConfig* config);
    // Throws VException on a bad directive.
    void read_config(const VornPHPX::ConfigFile& config);
    void print_config(std::ostream& out) const;

    QString application_name;
    QString listen_path; // empty: no local-socket server
    QString access = QStringLiteral("ug");
    QList<QString> interfaces;
    // What a TCP connection that has not logged in may hold.
    VornPHPX::LoginWait::Settings login;
    // What may wait for a reader of the local socket or TCP.
    VornPHPX::OutputBound::Settings output;
};

} // namespace Socket
