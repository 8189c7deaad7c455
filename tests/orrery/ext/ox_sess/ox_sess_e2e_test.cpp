// The session plug-in in the real daemon: orreryd with the session, configuration and socket
// plug-ins, reached over TCP (temporary sessions that log in) and the local socket (system users).

#include "../ox_sock/login_flood.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPasswordDigestor>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Reads the lines of one message, ended by an empty line; empty when none came within the time.
template <typename Socket> QJsonObject read_message(Socket& socket, int timeout_ms = 10000)
{
    QByteArray text;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        while (!socket.canReadLine() && clock.elapsed() < timeout_ms)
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

    // Stops the daemon and starts it again on the same databases with further directives.
    void restart_daemon(const QStringList& directives)
    {
        daemon.terminate();
        if (!daemon.waitForFinished(20000))
            daemon.kill();
        extra = directives;
        for (int attempt = 1;; ++attempt) {
            output.clear();
            if (start_daemon() || attempt == 3 || !output.contains(QLatin1String("failed to start listening on tcp://")))
                break;
        }
        ASSERT_EQ(daemon.state(), QProcess::Running) << output.toStdString();
    }

    // Reads away what the daemon printed (it must not block on a full pipe), keeping the last 1 MiB.
    void drain()
    {
        daemon.waitForReadyRead(0);
        output += QString::fromUtf8(daemon.readAll());
        if (output.size() > 1024 * 1024)
            output = output.right(512 * 1024);
    }

    // Starts the daemon on a new free port; true once it runs, false (its output kept) when it stops
    // or does not come up within 30 s.
    bool start_daemon()
    {
        port = free_port();
        QStringList lines = {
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
        lines += extra;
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
    QStringList extra;
};

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Adds a local user to the daemon's SQLite user database with a stored value (a legacy value is
// the password's SHA-256 in hexadecimal).
void plant_user(const QString& db_file, const QString& name, const QString& hash)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plant"));
        db.setDatabaseName(db_file);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO user_users (name, hash) VALUES (:name, :hash)"));
        q.bindValue(QStringLiteral(":name"), name);
        q.bindValue(QStringLiteral(":hash"), hash);
        ASSERT_TRUE(q.exec());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plant"));
}

QString sha256_hex(const QByteArray& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

// A stored text of the daemon's own scheme for the password, with the given iterations: a login
// checked against it costs what the iterations cost.
QString pbkdf2_stored(const QByteArray& password, int iterations)
{
    const QByteArray salt = "saltsaltsaltsalt";
    const QByteArray key =
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, sha256_hex(password).toUtf8(), salt, iterations, 32);
    return QStringLiteral("$pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

// Connections that log one account in and out again, as fast as the daemon answers: each sends
// rounds of session.create and session.destroy at once (the daemon holds what follows a login
// until it is answered) and the next round once every reply of the last one came.
constexpr int LOGIN_PAIRS = 16;
std::unique_ptr<TransportTest::LoginFlood> login_loop(quint16 port, const char* from, int connections,
                                                      const QByteArray& user, const QByteArray& password)
{
    QByteArray round;
    for (int i = 0; i < LOGIN_PAIRS; ++i)
        round += R"({"id":1,"method":"session.create","params":{"user":")" + user + R"(","token":")" + password +
                 "\"}}\n\n" R"({"id":2,"method":"session.destroy"})" "\n\n";
    return std::make_unique<TransportTest::LoginFlood>(
        port, from, connections, [round](qint64) { return round; }, 2 * LOGIN_PAIRS);
}

} // namespace

TEST_F(SessionDaemon, TcpClientLogsInAndGuessesArePaused)
{
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(tcp.waitForConnected(5000));

    EXPECT_EQ(compact(call(tcp, "{}")), R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null})");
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
    // Both failed from one address: the first is told with its reason, the paused one is counted in
    // the address's count line, told at the latest at the stop.
    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished(20000));
    output += QString::fromUtf8(daemon.readAll());
    int told = 0;
    for (const QString& line : output.split(QLatin1Char('\n')))
        told += line.contains(QLatin1String("Client authentication failed: ")) && line.contains(QLatin1String("peer=127.0.0.1:")) ? 1 : 0;
    EXPECT_EQ(told, 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("Client authentication failed from 127.0.0.1: 1 more since the last warning")))
        << output.toStdString();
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
// stored text of 3,000,000 iterations (about a second on an idle machine, many on a busy one),
// another client is answered.
TEST_F(SessionDaemon, OtherClientsAreAnsweredWhileAPasswordIsChecked)
{
    plant_user(dir.filePath(QStringLiteral("db/user.db")), QStringLiteral("slow"),
               QStringLiteral("$pbkdf2-sha256$3000000$c2FsdHNhbHRzYWx0c2FsdA==$"
                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));

    QTcpSocket login, other;
    for (QTcpSocket* s : {&login, &other}) {
        s->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s->waitForConnected(5000));
    }
    login.write(R"({"id":1,"method":"session.create","params":{"user":"slow","token":"guess"}})"
                "\n\n");
    login.flush();
    const QJsonObject version = call(other, R"({"id":2,"method":"session.version"})");
    EXPECT_TRUE(version.contains(QLatin1String("result"))) << compact(version).toStdString();
    // The order of the two answers, not a time: the other client's came while the check ran, which
    // costs a thousand times the CPU of that answer.
    login.waitForReadyRead(1);
    EXPECT_EQ(login.bytesAvailable(), 0);
    const QJsonObject refused = read_message(login, 120000);
    ASSERT_FALSE(refused.isEmpty()) << "no answer to the login";
    EXPECT_EQ(refused.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication failed"));
}

// One account that logs in again and again with its right password, from many connections at
// once, holds one password check and a few logins behind it: another user's logins are served.
TEST_F(SessionDaemon, AnAccountLoggingInInALoopLeavesOtherUsersServed)
{
    plant_user(dir.filePath(QStringLiteral("db/user.db")), QStringLiteral("bob"), sha256_hex("bob-Secret"));
    const auto looping = login_loop(port, "127.0.0.1", 48, "admin", "e2e-Secret");
    const TransportTest::LoginFlood& loop = *looping;
    // The loop is under way: its connections are answered.
    QElapsedTimer clock;
    clock.start();
    while (loop.replies() < 200 && clock.elapsed() < 60000) {
        drain();
        QThread::msleep(20);
    }
    ASSERT_GE(loop.replies(), 200) << output.right(4000).toStdString();

    int served = 0;
    QStringList answers;
    for (int i = 0; i < 10; ++i) {
        QTcpSocket bob;
        bob.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(bob.waitForConnected(10000));
        bob.write(R"({"id":1,"method":"session.create","params":{"user":"bob","token":"bob-Secret"}})" "\n\n");
        bob.flush();
        QByteArray text;
        clock.restart();
        while (!text.endsWith("\n\n") && clock.elapsed() < 30000) {
            bob.waitForReadyRead(20);
            text += bob.readAll();
            drain();
        }
        const QJsonObject reply = QJsonDocument::fromJson(text).object();
        served += reply.contains(QLatin1String("result"));
        answers << QString::fromUtf8(compact(reply));
    }
    std::cout << "bob served in " << served << " of 10 logins while admin logged in from 48 connections ("
              << loop.replies() << " replies to them)\n";
    EXPECT_GE(served, 9) << answers.join(QLatin1Char('\n')).toStdString();
}

// A restore answered after its message (the password is checked on the pool) logs the connection
// in: the transport no longer counts it among those that have not logged in, and the address's one
// place is free for a new connection at once.
TEST_F(SessionDaemon, ARestoredConnectionFreesItsAnonymousPlaceAtOnce)
{
    restart_daemon({QStringLiteral("socket.max_anonymous_per_address=1")});
    QString sid;
    {
        QTcpSocket first;
        first.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(first.waitForConnected(5000));
        const QJsonObject login = call(first, R"({"id":1,"method":"session.create","params":{"token":"e2e-Secret"}})");
        sid = login.value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();
        ASSERT_FALSE(sid.isEmpty()) << compact(login).toStdString();
    }
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(second.waitForConnected(5000));
    const QByteArray restore =
        R"({"id":2,"method":"session.restore","params":{"sid":")" + sid.toUtf8() + R"(","token":"e2e-Secret"}})";
    QJsonObject restored;
    // The first connection's end may reach the daemon after the restore: then it is still in use.
    for (int attempt = 0; attempt < 50; ++attempt) {
        restored = call(second, restore);
        if (restored.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString() !=
            QLatin1String("Session in use"))
            break;
        QThread::msleep(100);
    }
    ASSERT_EQ(restored.value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString(), sid)
        << compact(restored).toStdString();

    // The second connection sends nothing more; a third from the same address is served.
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(third.waitForConnected(5000));
    const QJsonObject version = call(third, R"({"id":3,"method":"session.version"})");
    EXPECT_TRUE(version.contains(QLatin1String("result"))) << compact(version).toStdString() << output.toStdString();
    // And the restored one is logged in.
    EXPECT_TRUE(call(second, R"({"id":4,"method":"conf.version"})").contains(QLatin1String("result")));
}

// 32 accounts log in and out in a loop from four addresses (8 from each, as any local account can
// bind them), which fills the password checks: the admin from a fifth address still finds a place,
// taken from the largest holder, and waits for about one check of each other address.
TEST_F(SessionDaemon, FourAddressesFillingThePasswordChecksLeaveAFifthServed)
{
    const QString db_file = dir.filePath(QStringLiteral("db/user.db"));
    const QString stored = pbkdf2_stored("crowd-Secret", 100000);
    std::vector<std::unique_ptr<TransportTest::LoginFlood>> crowd;
    const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("crowd%1_%2").arg(a).arg(i);
            plant_user(db_file, name, stored);
            crowd.push_back(login_loop(port, sources[a], 1, name.toUtf8(), "crowd-Secret"));
        }
    }
    // The crowd's checks are under way: each account holds one, and its further logins wait.
    QElapsedTimer clock;
    clock.start();
    qint64 replies = 0;
    while (clock.elapsed() < 60000 && replies < 300) {
        drain();
        QThread::msleep(20);
        replies = 0;
        for (const auto& loop : crowd)
            replies += loop->replies();
    }
    ASSERT_GE(replies, 300) << output.right(4000).toStdString();

    int served = 0;
    QStringList answers;
    for (int i = 0; i < 10; ++i) {
        QTcpSocket admin;
        ASSERT_TRUE(admin.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        admin.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(admin.waitForConnected(10000));
        admin.write(R"({"id":1,"method":"session.create","params":{"user":"admin","token":"e2e-Secret"}})" "\n\n");
        admin.flush();
        QByteArray text;
        clock.restart();
        while (!text.endsWith("\n\n") && clock.elapsed() < 30000) {
            admin.waitForReadyRead(20);
            text += admin.readAll();
            drain();
        }
        const QJsonObject reply = QJsonDocument::fromJson(text).object();
        served += reply.contains(QLatin1String("result"));
        answers << QString::fromUtf8(compact(reply));
    }
    replies = 0;
    for (const auto& loop : crowd)
        replies += loop->replies();
    std::cout << "admin served in " << served << " of 10 logins beside 32 accounts of four addresses (" << replies
              << " replies to them)\n";
    if (served < 9) {
        // What the daemon said about the admin's logins, and the end of its log.
        drain();
        QStringList about;
        for (const QString& line : output.split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("'admin'")) || line.contains(QLatin1String("Refused the login")))
                about << line;
        std::cout << "The daemon's lines about the admin and its refusals:\n"
                  << about.mid(std::max<qsizetype>(0, about.size() - 200)).join(QLatin1Char('\n')).toStdString()
                  << "\nThe end of its log:\n"
                  << output.right(16000).toStdString() << "\n";
    }
    EXPECT_GE(served, 9) << answers.join(QLatin1Char('\n')).toStdString();
}
