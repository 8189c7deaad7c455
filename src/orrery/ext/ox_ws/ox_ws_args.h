#pragma once
// The WebSocket directives and the -w option: the listeners to open, with or without TLS, and the
// server name that every listener announces.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSsl>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

#include <VCmdLine.h>

#include <ox_login_wait.h>
#include <ox_output_bound.h>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace WS {

struct TlsSettings {
    QString certificate_file;
    QString private_key_file;
    std::optional<QString> chain_file;
    std::optional<QByteArray> passphrase; // set only when the directive is not empty
    QSsl::SslProtocol minimum_protocol = QSsl::TlsV1_2OrLater;
};

struct Interface {
    QString name;
    QHostAddress address;
    quint16 port = 0;
    std::optional<TlsSettings> tls; // absent: a plain listener
};

class Args
{
public:
    static const VCmdLine::Option OPTIONS[];

    // Reads the directives, then the -w options; false (with the reason logged or printed) stops the start.
    bool parse_option(int argc, char** argv, VornPHPX::IAppConfig* config);
    // Throws VException on the first bad directive; interfaces read before it stay.
    void read_config(const VornPHPX::ConfigFile& config);
    void print_config(std::ostream& out) const;

    QString application_name;
    QList<Interface> interfaces;
    QString server_name = QStringLiteral("VornPHP");
    // Origins of web pages that may connect, normalised, in place of the page's own origin; "*"
    // allows every one.
    QStringList allowed_origins;
    // Names (or addresses), each with an optional port, that the Host header may give besides the
    // listener's own address and, on loopback, the loopback names; normalised.
    QStringList allowed_hosts;
    // What a connection that has not logged in may hold.
    VornPHPX::LoginWait::Settings login;
    // What may wait for a connection's reader.
    VornPHPX::OutputBound::Settings output;
};

} // namespace WS
