// The `conf` namespace through the real daemon: orreryd with the session, configuration and
// socket plug-ins, reached over the local socket as a system user.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QString build_dir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR", QStringLiteral(ORRERY_TEST_BUILD_DIR));
}

class ConfDaemon : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QProcess daemon;
    QString output;
    QLocalSocket socket;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath("run"));
        QDir().mkpath(dir.filePath("db"));
        const QStringList lines = {
            "cache_dir=" + dir.path(),
            "tmp_dir=" + dir.path(),
            "database.path=" + dir.filePath("db"),
            "extensions_dir=" + build_dir() + "/lib/orrery/extensions",
            "extension=ox_sess",
            "extension=ox_conf",
            "extension=ox_sock",
            "socket.listen=" + socket_path(),
        };
        QFile f(dir.filePath("orreryd.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString& line : lines)
            f.write(("orreryd." + line + "\n").toUtf8());
        daemon.setProcessChannelMode(QProcess::MergedChannels);
    }

    void TearDown() override { stop(); }

    QString socket_path() const { return dir.filePath("run/orreryd.sock"); }

    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORRERY_CONFIG_FILE", dir.filePath("orreryd.ini"));
        daemon.setProcessEnvironment(env);
        output.clear();
        daemon.start(build_dir() + "/bin/orreryd", {"-v"});
        ASSERT_TRUE(daemon.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        while (!output.contains("Running orreryd")) {
            ASSERT_EQ(daemon.state(), QProcess::Running) << output.toStdString();
            ASSERT_LT(clock.elapsed(), 30000) << output.toStdString();
            daemon.waitForReadyRead(50);
            output += QString::fromUtf8(daemon.readAll());
        }
        connect_client();
    }

    void stop()
    {
        socket.abort();
        if (daemon.state() == QProcess::NotRunning)
            return;
        daemon.terminate();
        if (!daemon.waitForFinished(20000))
            daemon.kill();
        daemon.waitForFinished(5000);
        output += QString::fromUtf8(daemon.readAll());
    }

    QByteArray read_line()
    {
        QElapsedTimer clock;
        clock.start();
        while (!socket.canReadLine() && clock.elapsed() < 10000 && socket.state() == QLocalSocket::ConnectedState)
            socket.waitForReadyRead(50);
        return socket.canReadLine() ? socket.readLine() : QByteArray();
    }

    void connect_client()
    {
        socket.connectToServer(socket_path());
        ASSERT_TRUE(socket.waitForConnected(5000)) << socket.errorString().toStdString();
        ASSERT_TRUE(read_line().startsWith("READY Orrery "));
        socket.write("IDENT conf-test\n");
        ASSERT_EQ(read_line(), "ACK\n");
        socket.write("JSONRPC\n");
        ASSERT_TRUE(read_line().startsWith("SID "));
    }

    // One request, and the reply that ends with an empty line.
    QJsonObject call(const QByteArray& request)
    {
        socket.write(request + "\n\n");
        QByteArray text;
        for (;;) {
            const QByteArray line = read_line();
            if (line.isEmpty() || line == "\n")
                break;
            text += line;
        }
        return QJsonDocument::fromJson(text).object();
    }

    static QByteArray compact(const QJsonValue& value)
    {
        return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    }
};

TEST_F(ConfDaemon, SetGetAndErrorsOverTheLocalSocket)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(compact(call(R"j({"id":1,"method":"conf.version"})j")), R"j({"id":1,"result":{"major":1,"minor":0}})j");
    EXPECT_EQ(compact(call(R"j({"id":2,"method":"conf.set","params":{"ns":"a","key":"b","value":[1,2]}})j")),
              R"j({"id":2,"result":{"cid":1}})j");
    EXPECT_EQ(compact(call(R"j({"id":3,"method":"conf.get","params":{"ns":"a","key":"b"}})j")),
              R"j({"id":3,"result":[{"key":"b","ns":"a","value":[1,2]}]})j");
    EXPECT_EQ(compact(call(R"j({"id":4,"method":"conf.set","params":{"ns":"a","key":"b"}})j")),
              R"j({"error":{"code":-32603,"message":"Failed to set value"},"id":4})j");
    EXPECT_EQ(compact(call(R"j({"id":5,"method":"conf.get","params":{"key":"b"}})j")),
              R"j({"error":{"code":-32602,"message":"Invalid parameter(s)"},"id":5})j");
    EXPECT_EQ(compact(call(R"j({"id":6,"method":"conf.Get"})j")),
              R"j({"error":{"code":-32601,"message":"Method not found"},"id":6})j");
    EXPECT_EQ(compact(call(R"j({"id":7,"method":"conf.id"})j")), R"j({"id":7,"result":{"cid":1}})j");
}

TEST_F(ConfDaemon, StoreAndUuidSurviveARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QJsonObject uuid = call(R"j({"id":1,"method":"session.system_uuid"})j");
    ASSERT_TRUE(uuid.contains("result")) << compact(uuid).toStdString();
    call(R"j({"id":2,"method":"conf.set","params":[{"ns":"a","key":"x","value":"kept"},{"ns":"b","key":"y","value":3}]})j");
    stop();

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(call(R"j({"id":1,"method":"session.system_uuid"})j"), uuid);
    EXPECT_EQ(compact(call(R"j({"id":3,"method":"conf.get","params":[{"ns":"a"},{"ns":"b"}]})j")),
              R"j({"id":3,"result":[{"key":"x","ns":"a","value":"kept"},{"key":"y","ns":"b","value":3}]})j");
    EXPECT_EQ(compact(call(R"j({"id":4,"method":"conf.id"})j")), R"j({"id":4,"result":{"cid":1}})j");
}

} // namespace
