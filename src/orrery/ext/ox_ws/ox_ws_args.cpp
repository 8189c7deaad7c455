/*
 * Turns the websocket directives and the -w options into the list of listeners and the settings
 * they share, and prints the result in the form of directives. parse_option is the entry: it
 * empties the listener list, has read_config fill it from the configuration, then appends a
 * listener for each -w. A bad directive leaves read_config as an exception, while a bad -w is
 * printed and ends the parse with false. print_config reads only the stored fields, so it shows
 * the defaults and normalised values in effect rather than the text that was configured.
 */
#include "ox_ws_args.h"

#include "ox_ws_handshakepolicy.h"

#include <ox_listen_address.h>

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QRegularExpression>

#include <VLogger.h>
#include <fmt/format.h>
#include <iostream>

namespace WS {

// The zero entry ends the table, which is passed on without its length.
const VCmdLine::Option Args::OPTIONS[] = {
    {'w', "websocket-interface", VCmdLine::RequiredArgument},
    {0, nullptr, 0},
};

// Only the listener list needs emptying here: read_config appends to it, but replaces the origin
// and host lists.
bool Args::parse_option(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    interfaces.clear();
    application_name = config->applicationName();
    // The && fixes the order: options are looked at only once the directives have been read, and
    // their listeners come after the configured ones.
    return VornPHPX::read_directives([&] { read_config(config->configFile()); }) &&
           VornPHPX::read_options(OPTIONS, argc, argv, std::cerr, [this](char, const char* argument) {
               const QString text = QString::fromUtf8(argument);
               Interface iface;
               if (!VornPHPX::parse_listen_address(text, iface.address, iface.port)) {
                   std::cerr << fmt::format("Invalid websocket listening address '{}'{}\n\n", argument,
                                            VornPHPX::listen_address_problem(text));
                   return false;
               }
               // The name is the address as typed, and tls stays unset, so a listener from -w is a
               // plain one.
               iface.name = text;
               interfaces.append(iface);
               return true;
           });
}

void Args::read_config(const VornPHPX::ConfigFile& config)
{
    // Each value names an interface. With "websocket.interface=main" the address comes from
    // "websocket.interface.main.listen"; without that directive the name itself must be an
    // address, and the TLS directives are not consulted.
    for (const QString& name : config.get_values(QStringLiteral("websocket.interface"))) {
        const QString key = QStringLiteral("websocket.interface.%1").arg(name);
        Interface iface;
        iface.name = name;
        QString listen = name;
        if (const auto configured = config.opt_value(key + QLatin1String(".listen"))) {
            listen = *configured;
            if (config.value<bool>(key + QLatin1String(".tls"), false)) {
                TlsSettings tls;
                tls.certificate_file = config.get_value(key + QLatin1String(".tls.certificate_file"), QString());
                if (tls.certificate_file.isEmpty())
                    throw VException(fmt::format("Empty websocket interface '{}' TLS certificate file name", name));
                tls.private_key_file = config.get_value(key + QLatin1String(".tls.private_key_file"), QString());
                if (tls.private_key_file.isEmpty())
                    throw VException(fmt::format("Empty websocket interface '{}' TLS private key file name", name));
                const QString chain = config.get_value(key + QLatin1String(".tls.chain_file"), QString());
                // An empty chain file leaves the optional unset, so print_config omits its line.
                if (!chain.isEmpty())
                    tls.chain_file = chain;
                if (const auto pass = config.opt_value(key + QLatin1String(".tls.private_key_passphrase"))) {
                    const QByteArray bytes = pass->toUtf8();
                    if (!bytes.isEmpty())
                        tls.passphrase = bytes;
                }
                // Empty or "tlsv1.2" in either case keeps the default of TLS 1.2 or later; a value
                // other than these and "tlsv1.3" is an error.
                const QString protocol = config.get_value(key + QLatin1String(".tls.minimum_protocol"), QString());
                if (protocol.compare(QLatin1String("tlsv1.3"), Qt::CaseInsensitive) == 0)
                    tls.minimum_protocol = QSsl::TlsV1_3OrLater;
                else if (!protocol.isEmpty() && protocol.compare(QLatin1String("tlsv1.2"), Qt::CaseInsensitive) != 0)
                    throw VException(fmt::format("Invalid lowest TLS protocol version '{}'", protocol));
                // Set only after its parts have passed, because the mere presence of tls makes
                // this a TLS listener.
                iface.tls = tls;
            }
        }
        if (!VornPHPX::parse_listen_address(listen, iface.address, iface.port))
            throw VException(fmt::format("Invalid websocket listen address '{}'{}", listen,
                                         VornPHPX::listen_address_problem(listen)));
        // Appended last: an interface that fails a check above never enters the list.
        interfaces.append(iface);
    }
    // The current value serves as the default, so an absent directive leaves the name as it was.
    server_name = config.get_value(QStringLiteral("websocket.server_name"), server_name);
    // Repeated, or several in one value separated by blanks or commas.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    // Builds one list from a directive. The normalizer returns an empty string for an entry it
    // rejects, star lets "*" through untouched, and allowed is a hint appended to the error text.
    const auto list = [&](const char* directive, const char* what, QString (*normalized)(const QString&),
                          bool star, const char* allowed) {
        QStringList entries;
        for (const QString& value : config.get_values(QString::fromLatin1(directive))) {
            for (const QString& entry : value.split(separators, Qt::SkipEmptyParts)) {
                const QString n = star && entry == QLatin1String("*") ? entry : normalized(entry);
                // "::1:8080" is an address of its own too: the entry says which is meant.
                if (n.isEmpty() && normalized == &HandshakePolicy::normalized_host) {
                    // Only hosts get this more precise error. For "::1:8080" it has to offer both
                    // readings: the address with a port, and "[::1:8080]" for the address alone.
                    if (const QString bracketed = HandshakePolicy::bracketed_host(entry); !bracketed.isEmpty())
                        throw VException(fmt::format("Invalid websocket allowed {} '{}': an IPv6 address with a port "
                                                     "is written in brackets, as '{}' ('[{}]' for the address alone)",
                                                     what, entry, bracketed, entry.toLower()));
                }
                if (n.isEmpty())
                    throw VException(fmt::format("Invalid websocket allowed {} '{}'{}", what, entry, allowed));
                // Compared after normalising, so two spellings with the same normal form give one
                // entry; the first one's place is kept.
                if (!entries.contains(n))
                    entries << n;
            }
        }
        return entries;
    };
    // Assigned only when the whole directive is good: a throw inside list leaves the former value
    // in place.
    allowed_origins = list("websocket.allowed_origins", "origin", &HandshakePolicy::normalized_origin, true, "");
    // No wildcards: "*" would let in every page whose name is pointed at this host.
    allowed_hosts = list("websocket.allowed_hosts", "host", &HandshakePolicy::normalized_host, false,
                         ": an entry is a host name, an IPv4 address or an IPv6 address in brackets, each with an "
                         "optional :port; wildcards are not taken");
    login.read(config, QStringLiteral("websocket"));
    output.read(config, QStringLiteral("websocket"));
}

void Args::print_config(std::ostream& out) const
{
    const QString& app = application_name;
    out << fmt::format("{}.websocket.server_name='{}'\n", app, server_name);
    for (const Interface& i : interfaces) {
        out << fmt::format("{}.websocket.interface='{}'\n", app, i.name);
        out << fmt::format("{}.websocket.interface.{}.listen={}\n", app, i.name,
                           VornPHPX::listen_address_text(i.address, i.port));
        out << fmt::format("{}.websocket.interface.{}.tls={}\n", app, i.name, i.tls ? "yes" : "no");
        // A plain listener has no further settings, and the dereference below relies on this
        // check.
        if (!i.tls)
            continue;
        const TlsSettings& t = *i.tls;
        out << fmt::format("{}.websocket.interface.{}.tls.certificate_file='{}'\n", app, i.name, t.certificate_file);
        out << fmt::format("{}.websocket.interface.{}.tls.private_key_file='{}'\n", app, i.name, t.private_key_file);
        if (t.chain_file)
            out << fmt::format("{}.websocket.interface.{}.tls.chain_file='{}'\n", app, i.name, *t.chain_file);
        // Tells that a passphrase is set without putting it in the output.
        if (t.passphrase)
            out << fmt::format("{}.websocket.interface.{}.tls.private_key_passphrase=<hidden>\n", app, i.name);
        // read_config yields only the first two values; the last text covers a protocol set in
        // some other way.
        const char* protocol = t.minimum_protocol == QSsl::TlsV1_2OrLater   ? "TLSv1.2"
                               : t.minimum_protocol == QSsl::TlsV1_3OrLater ? "TLSv1.3"
                                                                            : "<unsupported>";
        out << fmt::format("{}.websocket.interface.{}.tls.minimum_protocol={}\n", app, i.name, protocol);
    }
    const auto list = [&](const char* directive, const QStringList& entries) {
        // An empty list still shows its directive, commented out with ";". Otherwise each entry
        // gets a line of its own, so two origins give two lines even when they were configured in
        // one value.
        if (entries.isEmpty())
            out << fmt::format(";{}.websocket.{}=\n", app, directive);
        for (const QString& entry : entries)
            out << fmt::format("{}.websocket.{}='{}'\n", app, directive, entry);
    };
    list("allowed_origins", allowed_origins);
    list("allowed_hosts", allowed_hosts);
    login.print(out, app, QStringLiteral("websocket"));
    output.print(out, app, QStringLiteral("websocket"));
}

} // namespace WS
