// The session plug-in in the real daemon: orreryd with the session, configuration and socket
// plug-ins, reached over TCP (temporary sessions that log in) and the local socket (system users).

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

QString build_dir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR", QStringLiteral(ORRERY_TEST_BUILD_DIR));
}

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Reads the lines of one message, ended by an empty line.
template <typename Socket> QJsonObject read_message(Socket& socket)
{
    QByteArray text;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        while (!socket.canReadLine() && clock.elapsed() < 10000)
            socket.waitForReadyRead(50);
        if (!socket.canReadLine())
            return {};
        const QByteArray line = socket.readLine();
        if (line == "\n")
            break;
        text += line;
    }
    return QJsonDocument::fromJson(text).object();
}

template <typename Socket> QJsonObject call(Socket& socket, const QByteArray& request)
{
    socket.write(request + "\n\n");
    socket.flush();
    return read_message(socket);
}

class SessionDaemon : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath(QStringLiteral("db")));
        // The free port can be taken by a parallel test before the daemon binds it: then it stops at
        // once, and starts again on another.
        for (int attempt = 1;; ++attempt) {
            if (start_daemon() || attempt == 3 || !output.contains(QLatin1String("failed to start listening on tcp://")))
                break;
            output.clear();
        }
        ASSERT_EQ(daemon.state(), QProcess::Running) << output.toStdString();
        ASSERT_TRUE(output.contains(QLatin1String("Running orreryd"))) << output.toStdString();
    }

    // Starts the daemon on a new free port; true once it runs, false (its output kept) when it stops
    // or does not come up within 30 s.
    bool start_daemon()
    {
        port = free_port();
        const QStringList lines = {
            QStringLiteral("cache_dir=") + dir.path(),
            QStringLiteral("tmp_dir=") + dir.path(),
            QStringLiteral("database.path=") + dir.filePath(QStringLiteral("db")),
            QStringLiteral("extensions_dir=") + build_dir() + QStringLiteral("/lib/orrery/extensions"),
            QStringLiteral("extension=ox_sess"),
            QStringLiteral("extension=ox_conf"),
            QStringLiteral("extension=ox_sock"),
            QStringLiteral("socket.listen=") + dir.filePath(QStringLiteral("orreryd.sock")),
            QStringLiteral("socket.interface=127.0.0.1:%1").arg(port),
        };
        QFile f(dir.filePath(QStringLiteral("orreryd.ini")));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        for (const QString& line : lines)
            f.write(("orreryd." + line + "\n").toUtf8());
        f.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), dir.filePath(QStringLiteral("orreryd.ini")));
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QStringLiteral("e2e-Secret"));
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(build_dir() + QStringLiteral("/bin/orreryd"), {QStringLiteral("-v")});
        if (!daemon.waitForStarted())
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!output.contains(QLatin1String("Running orreryd"))) {
            if (daemon.state() != QProcess::Running) {
                output += QString::fromUtf8(daemon.readAll());
                return false;
            }
            if (clock.elapsed() > 30000)
                return false;
            daemon.waitForReadyRead(50);
            output += QString::fromUtf8(daemon.readAll());
        }
        return true;
    }

    void TearDown() override
    {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(20000))
                daemon.kill();
        }
    }

    QTemporaryDir dir;
    QProcess daemon;
    QString output;
    quint16 port = 0;
};

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

TEST_F(SessionDaemon, TcpClientLogsInAndGuessesArePaused)
{
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(tcp.waitForConnected(5000));

    EXPECT_EQ(compact(call(tcp, "{}")), R"({"error":{"code":-32600,"message":"Invalid Request"}})");
    EXPECT_EQ(compact(call(tcp, R"({"id":1,"method":"conf.version"})")),
              R"({"error":{"code":-32000,"message":"Temporary session"},"id":1})");

    const QJsonObject login = call(tcp, R"({"id":2,"method":"session.create","params":{"token":"e2e-Secret"}})");
    const QJsonObject result = login.value(QLatin1String("result")).toObject();
    ASSERT_FALSE(result.isEmpty()) << compact(login).toStdString() << output.toStdString();
    EXPECT_EQ(result.value(QLatin1String("user")).toObject().value(QLatin1String("name")).toString(),
              QStringLiteral("admin"));
    EXPECT_EQ(result.value(QLatin1String("version")).toObject().value(QLatin1String("api")).toString(),
              QStringLiteral("20250603"));
    EXPECT_TRUE(call(tcp, R"({"id":3,"method":"conf.version"})").contains(QLatin1String("result")));
    const QJsonArray namespaces = call(tcp, R"({"id":4,"method":"session.namespaces"})")
                                      .value(QLatin1String("result"))
                                      .toArray();
    ASSERT_FALSE(namespaces.isEmpty());
    bool saw_conf = false;
    for (const QJsonValue& v : namespaces)
        if (v.toObject().value(QLatin1String("namespace")).toString() == QLatin1String("conf"))
            saw_conf = v.toObject().value(QLatin1String("authorized")).toBool();
    EXPECT_TRUE(saw_conf);

    // A second connection guesses; the retry falls inside the pause (the lock is timed in-process).
    QTcpSocket guess;
    guess.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(guess.waitForConnected(5000));
    const QByteArray wrong = R"({"id":9,"method":"session.create","params":{"token":"nope"}})";
    EXPECT_EQ(call(guess, wrong).value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication failed"));
    EXPECT_EQ(call(guess, wrong).value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
              QStringLiteral("Login temporarily paused, try again later."));
    QElapsedTimer clock;
    clock.start();
    while (!output.contains(QLatin1String("reason=throttled, peer=127.0.0.1:")) && clock.elapsed() < 5000) {
        daemon.waitForReadyRead(50);
        output += QString::fromUtf8(daemon.readAll());
    }
    EXPECT_TRUE(output.contains(QLatin1String("reason=throttled, peer=127.0.0.1:"))) << output.toStdString();
    // The session id of the logged-in client never reaches the log.
    EXPECT_FALSE(output.contains(result.value(QLatin1String("sid")).toString()));
}

TEST_F(SessionDaemon, LocalSocketUsersAreSystemUsers)
{
    QLocalSocket local;
    local.connectToServer(dir.filePath(QStringLiteral("orreryd.sock")));
    ASSERT_TRUE(local.waitForConnected(5000));
    auto line = [&local] {
        QElapsedTimer clock;
        clock.start();
        while (!local.canReadLine() && clock.elapsed() < 10000)
            local.waitForReadyRead(50);
        return local.readLine();
    };
    ASSERT_TRUE(line().startsWith("READY "));
    local.write("IDENT e2e\n");
    ASSERT_EQ(line(), "ACK\n");
    local.write("JSONRPC\n");
    ASSERT_TRUE(line().startsWith("SID "));

    EXPECT_EQ(compact(call(local, R"({"id":1,"method":"session.create","params":{"token":"x"}})")),
              R"({"error":{"code":-32000,"message":"Invalid Session"},"id":1})");
    const QJsonObject id = call(local, R"({"id":2,"method":"session.id"})");
    EXPECT_EQ(id.value(QLatin1String("result")).toObject().value(QLatin1String("user")).toObject().value(
                  QLatin1String("type")),
              QStringLiteral("system"));
    EXPECT_TRUE(call(local, R"({"id":3,"method":"conf.version"})").contains(QLatin1String("result")));
}

// A password check runs beside the event loop: while one client's login is checked against a
// stored text of 3,000,000 iterations (about a second here), another client is answered.
TEST_F(SessionDaemon, OtherClientsAreAnsweredWhileAPasswordIsChecked)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plant"));
        db.setDatabaseName(dir.filePath(QStringLiteral("db/user.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO user_users (name, hash) VALUES ('slow', "
                                          "'$pbkdf2-sha256$3000000$c2FsdHNhbHRzYWx0c2FsdA==$"
                                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=')")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plant"));

    QTcpSocket login, other;
    for (QTcpSocket* s : {&login, &other}) {
        s->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s->waitForConnected(5000));
    }
    login.write(R"({"id":1,"method":"session.create","params":{"user":"slow","token":"guess"}})"
                "\n\n");
    login.flush();
    EXPECT_TRUE(call(other, R"({"id":2,"method":"session.version"})").contains(QLatin1String("result")));
    // Nothing has come back to the login yet: the other client was answered while it was checked.
    login.waitForReadyRead(1);
    EXPECT_EQ(login.bytesAvailable(), 0);
    EXPECT_EQ(read_message(login).value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication failed"));
}
