// The interfaces between plug-ins, end to end in the real daemon: objects registered by one test
// plug-in are found by their registry names and cast by their identifiers in another, whatever the
// load order; another version of an identifier casts to null; the feed signals arrive in order on
// the main thread.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QString buildDir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR");
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class InterfacesE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(buildDir().isEmpty()) << "ORRERY_BUILD_DIR is not set";
        QFile config(dir.filePath("orreryd.ini"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.close();
    }

    // Runs orreryd with the plug-ins in the given order; the recorder writes to record().
    QStringList arguments(const QStringList& plugins, const QStringList& extra = {}) const
    {
        QStringList args{"-c", dir.filePath("orreryd.ini"),
                         "-E", buildDir() + "/tests/plugins",
                         "-l", dir.filePath("orreryd.log"),
                         "-d", "test_recorder.file=" + record()};
        args += extra;
        for (const QString& plugin : plugins)
            args << "-e" << plugin;
        return args;
    }

    QString record() const { return dir.filePath("record.txt"); }

    QTemporaryDir dir;
};

const char* const kPrefix = "org.orrery.";

} // namespace

TEST_F(InterfacesE2E, InterfacesAreFoundAndCastAcrossPlugins)
{
    // The recorder comes first: its lookups in postInit do not depend on the load order.
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(buildDir() + "/bin/orreryd",
                 arguments({"test_recorder", "test_conf", "test_reqid", "test_feed"},
                           {"-d", "test_reqid.start=2147483647"}));
    ASSERT_TRUE(daemon.waitForStarted());

    // The feed ends with rshutdown; then the daemon is told to stop as a service manager would.
    QDeadlineTimer deadline(60000);
    while (!readLines(record()).contains("IPhpReal.rshutdown 7") && !deadline.hasExpired() &&
           daemon.state() == QProcess::Running)
        QThread::msleep(20);
    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished(30000));
    const QByteArray output = daemon.readAll();
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(daemon.exitCode(), 0) << output.constData();

    const QStringList lines = readLines(record());
    ASSERT_FALSE(lines.isEmpty()) << output.constData();
    auto has = [&](const QString& line) { return lines.contains(line); };
    const QString p = QString::fromLatin1(kPrefix);

    // Exactly these identifiers, byte for byte, as a plug-in built elsewhere would use them.
    const std::pair<const char*, QString> found[] = {
        {"IConfig", p + "VornPHPX.IConfig/1.1"},
        {"IPhpRequest", p + "VornPHPX.IPhpRequest/1.0"},
        {"IPhpReal", p + "VornPHPX.IPhpReal/2.1"},
        {"IKiteReal", p + "VornPHPX.IKiteReal/2.0"},
        {"IMonitorReal", p + "VornPHPX.IMonitorReal/2.1"},
        {"ICodeTracingReal", p + "VornPHPX.ICodeTracingReal/2.2"},
    };
    for (const auto& [name, iid] : found) {
        EXPECT_TRUE(has(QStringLiteral("found %1 %2").arg(name, iid))) << name << "\n" << lines.join('\n').toStdString();
        EXPECT_TRUE(has(QStringLiteral("other-version %1 null").arg(name))) << name;
    }
    for (const char* name : {"ISession", "IUserManager", "IZeroMQ", "IVornRPC", "IMonitor", "IJobQueue", "ICodeTracing",
                             "IOpenTelemetry"})
        EXPECT_TRUE(has(QStringLiteral("missing %1").arg(name))) << name;

    // The store answers across plug-ins and its changed signal reaches the other one.
    EXPECT_TRUE(has("IConfig.changed 1"));
    EXPECT_TRUE(has("IConfig.setValue 1 getValue 42 json 42"));
    // The id source wraps after the largest positive 32-bit value.
    EXPECT_TRUE(has("IPhpRequest.nextRequestId 2147483647 1"));

    // Every feed signal once, on the main thread, in the order the worker emitted them.
    const QStringList feed{
        "IPhpReal.rinit 7",
        "IPhpReal.rinit_data 7",
        "IPhpReal.request_headers 7",
        "IPhpReal.post_data 7",
        "IPhpReal.superglobals 7",
        "IPhpReal.php_error 7",
        "IPhpReal.job_scheduled 7 job 42",
        "IKiteReal.functions 7",
        "IKiteReal.storage 7",
        "IKiteReal.sql_queries 7",
        "IMonitorReal.monitor_event 7",
        "ICodeTracingReal.requested 7",
        "ICodeTracingReal.header 7",
        "ICodeTracingReal.data 7",
        "ICodeTracingReal.add_data 7",
        "IPhpReal.superglobals_changed 7",
        "IPhpReal.response_headers 7",
        "IPhpReal.response_body 7",
        "IPhpReal.rshutdown_data 7",
        "IPhpReal.rshutdown 7",
    };
    QStringList received;
    for (const QString& line : lines)
        if (line.startsWith("IPhpReal.") || line.startsWith("IKiteReal.") || line.startsWith("IMonitorReal.") ||
            line.startsWith("ICodeTracingReal."))
            received << line;
    EXPECT_EQ(received, feed) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.last(), "finalize");
}

TEST_F(InterfacesE2E, AbsentProvidersLeaveTheConsumerWithoutThem)
{
    // Init-only: the hooks run, the event loop does not.
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(buildDir() + "/bin/orreryd", arguments({"test_conf", "test_recorder"}, {"-I"}));
    ASSERT_TRUE(daemon.waitForFinished(60000));
    EXPECT_EQ(daemon.exitCode(), 0) << daemon.readAll().constData();

    const QStringList lines = readLines(record());
    EXPECT_TRUE(lines.contains(QStringLiteral("found IConfig %1VornPHPX.IConfig/1.1").arg(kPrefix)));
    EXPECT_TRUE(lines.contains("missing IPhpReal"));
    EXPECT_TRUE(lines.contains("missing IPhpRequest"));
    EXPECT_FALSE(lines.join('\n').contains("IPhpReal."));
}
