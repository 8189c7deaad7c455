// The session plug-in in the real daemon: orreryd with the session, configuration and socket
// plug-ins, reached over TCP (temporary sessions that log in) and the local socket (system users).

#include <gtest/gtest.h>

#include <QCryptographicHash>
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

// Connections that log one account in and out again, as fast as the daemon answers: each sends
// rounds of session.create and session.destroy at once (the daemon holds what follows a login
// until it is answered) and the next round once every reply of the last one came.
class LoginLoop
{
public:
    LoginLoop(quint16 port, int connections, QByteArray user, QByteArray password)
        : m_port(port), m_round(round_of(user, password))
    {
        m_conns.resize(size_t(connections));
        m_thread = std::thread([this] { run(); });
    }
    ~LoginLoop()
    {
        m_stop = true;
        m_thread.join();
        for (Conn& c : m_conns)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    qint64 replies() const { return m_replies; }

private:
    static constexpr int PAIRS = 16;
    struct Conn {
        int fd = -1;
        int outstanding = 0;
        char last = 0;
    };

    static QByteArray round_of(const QByteArray& user, const QByteArray& password)
    {
        QByteArray round;
        for (int i = 0; i < PAIRS; ++i)
            round += R"({"id":1,"method":"session.create","params":{"user":")" + user + R"(","token":")" + password +
                     "\"}}\n\n" R"({"id":2,"method":"session.destroy"})" "\n\n";
        return round;
    }

    bool open(Conn& c)
    {
        c = Conn();
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            return false;
        }
        return true;
    }

    void run()
    {
        std::vector<pollfd> fds(m_conns.size());
        char buffer[65536];
        while (!m_stop) {
            for (size_t i = 0; i < m_conns.size(); ++i) {
                Conn& c = m_conns[i];
                if (c.fd < 0 && !open(c))
                    continue;
                if (c.outstanding == 0) {
                    if (::send(c.fd, m_round.constData(), size_t(m_round.size()), MSG_NOSIGNAL) != m_round.size()) {
                        ::close(c.fd);
                        c.fd = -1;
                        continue;
                    }
                    c.outstanding = 2 * PAIRS;
                }
                fds[i] = pollfd{c.fd, POLLIN, 0};
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 100) <= 0)
                continue;
            for (size_t i = 0; i < m_conns.size(); ++i) {
                Conn& c = m_conns[i];
                if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    // Closed by the daemon (its login time ran out): a new connection takes its place.
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                // Every reply ends with an empty line.
                for (ssize_t k = 0; k < got; ++k) {
                    if (buffer[k] == '\n' && c.last == '\n') {
                        --c.outstanding;
                        ++m_replies;
                        c.last = 0;
                        continue;
                    }
                    c.last = buffer[k];
                }
            }
        }
    }

    const quint16 m_port;
    const QByteArray m_round;
    std::vector<Conn> m_conns;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_replies{0};
    std::thread m_thread;
};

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
    LoginLoop loop(port, 48, "admin", "e2e-Secret");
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
