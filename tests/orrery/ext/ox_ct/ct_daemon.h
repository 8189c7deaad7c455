#pragma once
// Code tracing's end-to-end frame: the real orreryd with the configuration store, the sessions,
// the node link, the socket transports (local socket and a TCP port) and code tracing on SQLite in
// a temporary folder; a local-socket client (a system session) and the catalogue read from its file.

#include "ox_ct_test_support.h"

#include "../ox_sock/json_line_client.h"
#include "../ox_zmq/daemon_harness.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <sys/resource.h>

namespace cttest {

using OxZmqTest::waitFor;

inline QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

// The dump processor's line once its thread runs (and has lowered its priority).
inline const QString k_processor_running = QStringLiteral("Running the Code Trace dump file processor");

class CtDaemon : public ::testing::Test
{
protected:
    OxZmqTest::DaemonRun daemon;
    zmq::context_t context;
    TransportTest::JsonLineClient client;
    quint16 tcpPort = OxZmqTest::freePort();

    QString traces() const { return daemon.path(QStringLiteral("traces")); }
    QString dumpPath(int64_t id) const { return QStringLiteral("%1/%2.dump").arg(traces()).arg(id); }
    QString jsonPath(int64_t id) const { return QStringLiteral("%1/%2.json").arg(traces()).arg(id); }

    void SetUp() override
    {
        QDir().mkpath(traces());
        daemon.plugins = QStringList{extension("ox_conf")};
        daemon.laterPlugins = QStringList{extension("ox_sock"), extension("ox_ct")};
        daemon.directives << QStringLiteral("socket.listen=%1").arg(daemon.path(QStringLiteral("orreryd.sock")))
                          << QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpPort)
                          << QStringLiteral("codetracing.path=%1/").arg(traces())
                          // The simulated requests start at fixed times in the past.
                          << QStringLiteral("codetracing.history_time=0");
    }

    void TearDown() override
    {
        client.close();
        QSqlDatabase::removeDatabase(connectionName());
    }

    bool start()
    {
        const int processors = daemon.logCount(k_processor_running);
        if (!daemon.start())
            return false;
        if (!waitFor([&] { return daemon.logCount(k_processor_running) > processors; }, 60000))
            return false;
        shareForTheProcessor();
        return waitFor([&] { return client.connect_local(daemon.path(QStringLiteral("orreryd.sock"))); });
    }

    // The dump processor runs at the lowest priority, which busy processes beside the test leave
    // next to nothing: seconds of processing would take many minutes. The test gives it a normal
    // share where it may (as root); its priority is the processor's own test's to check.
    void shareForTheProcessor()
    {
        static const QRegularExpression line(QStringLiteral("\\[(\\d+)\\] \\S+: ") + k_processor_running);
        qint64 tid = 0;
        for (auto it = line.globalMatch(daemon.log()); it.hasNext();)
            tid = it.next().captured(1).toLongLong();
        if (tid > 0)
            ::setpriority(PRIO_PROCESS, id_t(tid), 0);
    }

    QString connectionName() const { return QStringLiteral("ct-e2e-%1").arg(quintptr(this)); }

    QVariant scalar(const QString& sql)
    {
        QSqlDatabase db = QSqlDatabase::contains(connectionName()) ? QSqlDatabase::database(connectionName())
                                                                   : QSqlDatabase::addDatabase("QSQLITE", connectionName());
        db.setDatabaseName(daemon.path(QStringLiteral("codetracing.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.isOpen() && !db.open())
            return {};
        QSqlQuery q(db);
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }
    int status(int64_t id) { return scalar(QStringLiteral("SELECT status FROM codetracing_traces WHERE request_id=%1").arg(id)).toInt(); }
    // Dumps are processed at the lowest priority, so on a busy machine they get the CPU last: the
    // deadlines only bound a run that is stuck.
    bool waitStatus(int64_t id, int expected)
    {
        return waitFor([&] { return status(id) == expected; }, 180000);
    }
    bool waitLog(const QString& text) { return waitFor([&] { return daemon.log().contains(text); }, 180000); }
};

} // namespace cttest
