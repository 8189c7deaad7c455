/*
 * Makes keys and certificates as files in one folder by running the openssl command line tool. The
 * constructor creates the CA's key and certificate, and issue() signs with these two files, so it
 * can succeed only after they exist; self_signed() does not use them. File names come from the
 * caller's name, so a second call with the same name writes over the first one's files.
 */
#include "test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace httptest {

namespace {

const QString ServerSubject = QStringLiteral("/CN=127.0.0.1");
// Clients check the address they dialled against these names. The text serves both as a line of
// the extension file in issue() and as an -addext value in self_signed().
const QString ServerNames = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");

} // namespace

TestCa::TestCa(const QString& dir) : m_dir(dir)
{
    m_ok = openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), path(QStringLiteral("ca.key")),
                    QStringLiteral("-out"), ca_file(), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=Orrery Test CA"), QStringLiteral("-addext"),
                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

QString TestCa::path(const QString& name) const
{
    return QDir(m_dir).filePath(name);
}

bool TestCa::openssl(const QStringList& args) const
{
    // A tool that cannot be started, runs past 30 seconds, crashes or exits with another code than
    // 0 counts as failed. The exit status is tested before the code, which means nothing after a
    // crash.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TlsFiles TestCa::issue(const QString& name, int days) const
{
    const TlsFiles files{path(name + QStringLiteral(".pem")), path(name + QStringLiteral(".key"))};
    const QString request = path(name + QStringLiteral(".csr"));
    const QString extensions = path(name + QStringLiteral(".ext"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly))
        return {};
    // Extensions for the signed certificate come from this file, not from the request. It must be
    // closed before openssl runs, or buffered text might not be on disk yet.
    ext.write((ServerNames + QStringLiteral("\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")).toUtf8());
    ext.close();
    // The request comes first because the second command signs it; when it fails, && skips the
    // signing.
    const bool made =
        openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), files.key, QStringLiteral("-out"), request,
                 QStringLiteral("-subj"), ServerSubject}) &&
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request, QStringLiteral("-CA"),
                 ca_file(), QStringLiteral("-CAkey"), path(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                 QStringLiteral("-out"), files.certificate, QStringLiteral("-days"), QString::number(days),
                 QStringLiteral("-extfile"), extensions});
    return made ? files : TlsFiles{};
}

TlsFiles TestCa::self_signed(const QString& name) const
{
    const TlsFiles files{path(name + QStringLiteral(".pem")), path(name + QStringLiteral(".key"))};
    const bool made =
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), files.key, QStringLiteral("-out"), files.certificate,
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), ServerSubject,
                 QStringLiteral("-addext"), ServerNames});
    return made ? files : TlsFiles{};
}

} // namespace httptest
