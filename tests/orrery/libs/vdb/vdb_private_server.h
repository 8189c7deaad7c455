#pragma once
// A database server of a test's own (ORRERY_TEST_SOURCE_DIR names the source tree).

#include <vdb.h>

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vdbtest {

// A PostgreSQL or MariaDB server of the test's own, in a folder of its own, for a test that restarts
// it while parallel tests go on with the shared ones: tests/services' start.sh for the one service,
// restart.sh, and stop.sh at the end.
class PrivateServer
{
public:
    // The servers' own accounts (postgres) reach their folders below this one.
    PrivateServer()
    {
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    ~PrivateServer() { run("stop.sh", {}); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // False when the server did not start (its programs missing, for one).
    bool start(VDb::Type type)
    {
        m_service = type == VDb::Type::Psql ? QStringLiteral("pg") : QStringLiteral("mysql");
        if (!run("start.sh", {m_service}))
            return false;
        QFile file(m_dir.filePath(QStringLiteral("svc/env")));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                settings.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return !settings.isEmpty();
    }

    // As an operator restarts it: PostgreSQL in fast mode, MariaDB by a clean shutdown.
    bool restart() { return run("restart.sh", {m_service}); }

    // The server's settings under the names of the shared servers' environment.
    QHash<QString, QString> settings;

private:
    bool run(const char* script, const QStringList& args)
    {
        const QString path = qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) +
                             QStringLiteral("/tests/services/") + QLatin1String(script);
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(path, QStringList{m_dir.filePath(QStringLiteral("svc"))} + args);
        return process.waitForFinished(180000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    QString m_service;
};

} // namespace vdbtest
