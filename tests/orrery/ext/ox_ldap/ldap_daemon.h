#pragma once
// The real orreryd with the configuration store, the sessions, the LDAP login and the socket
// transports, in a temporary directory, with a groups map file of the test's own.

#include "../ox_sock/transport_daemon.h"

#include <QTemporaryDir>

#include <memory>

namespace LdapTest {

class DaemonFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        tcp_port = TransportTest::freePort();
    }

    QString path(const QString& name) const { return tmp.filePath(name); }

    // Writes the groups map file; its path.
    QString writeMap(const QByteArray& text, const QString& name = QStringLiteral("ldap_groups")) const
    {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return f.fileName();
    }

    // A fresh daemon run over the directives (without "orreryd.") and the plug-ins, not started yet.
    TransportTest::Daemon& configure(const QStringList& directives,
                                     const QStringList& extensions = {QStringLiteral("ox_conf"), QStringLiteral("ox_sess"),
                                                                      QStringLiteral("ox_ldap"), QStringLiteral("ox_sock")})
    {
        daemon = std::make_unique<TransportTest::Daemon>(tmp.path());
        daemon->writeConfig(extensions, directives + QStringList{QStringLiteral("socket.interface=127.0.0.1:%1")
                                                                     .arg(tcp_port)});
        return *daemon;
    }

    // Runs the daemon to its end with the arguments (-C, -I); its output.
    QString runToEnd(const QStringList& directives, const QStringList& arguments)
    {
        TransportTest::Daemon& d = configure(directives);
        d.start(arguments);
        EXPECT_NE(d.waitExit(), -2);
        return d.output();
    }

    QTemporaryDir tmp;
    quint16 tcp_port = 0;
    std::unique_ptr<TransportTest::Daemon> daemon;
};

} // namespace LdapTest
