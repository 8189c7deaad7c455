/*
 * Drives the session manager the way a transport does, over an SQLite-backed plug-in, and checks
 * the JSON that comes back. A test registers client objects with addClient, feeds request texts to
 * handleMessage, directly or through call, call_one, login and send, and reads the answers that
 * the client's sender recorded. Time stands still unless a test moves plugin.clock, and expiry
 * takes effect when the test then calls timerTimeout, so both steps are needed in that order. To
 * catch a login in mid-flight, a test either swaps in a user manager that stays silent or holds
 * the password checks at a gate. It then emits the answer itself, or opens the gate and calls
 * finish_checks.
 */
#include "ox_sess_harness.h"

#include <ox_login_wait.h>
#include <ox_sess_args.h>
#include <ox_sess_manager.h>
#include <ox_sess_password_checker.h>
#include <ox_sess_usermanager.h>

#include <QRegularExpression>
#include <QBuffer>
#include <QSemaphore>
#include <QSignalSpy>
#include <rpcwire_message.h>

using namespace OxSessTest;

namespace {

// A user manager that never answers, for logins left pending.
class SilentUserManager : public VornPHPX::IUserManager
{
public:
    // The synchronous path fails at once with a default Failure. The logins these tests leave
    // pending go through authenticateAsync instead.
    AuthResult authenticate(const VornPHPX::Auth::Request&) override { return VornPHPX::Auth::Failure{}; }
    // Notes who asked and emits neither authOk nor authFailed, so the manager's pending entry
    // stays until the test emits one of them, the timer gives up on it or the connection goes
    // away.
    void authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request&) override
    {
        asked.push_back(session);
    }
    bool authorize(const VornPHPX::Session&, unsigned, unsigned) override { return false; }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override { return std::nullopt; }
    std::optional<unsigned> serviceId(const QString&) override { return std::nullopt; }
    QStringList services() override { return {}; }
    std::optional<unsigned> findServiceId(const QString&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return std::nullopt; }

    // The session handles in the order of the logins. A test answers a particular try by passing
    // its own handle back in the signal, so index 0 is the first login and index 1 the retry.
    std::vector<VornPHPX::Session> asked;
};

// The user manager's password checks, each held on its thread until the test lets it go on.
class GatedChecks
{
public:
    // Replaces the password checker inside the given user manager, so it has to run before the
    // logins it is meant to hold. The replacement stays in the user manager after this object is
    // gone.
    explicit GatedChecks(Session::UserManager& users)
    {
        // The lambda takes its own copy of the shared pointer. The checker outlives this object,
        // and a check that starts later must still find a live semaphore. The member's initializer
        // has already run here, so the copy is not null.
        users.set_password_checker(std::make_unique<Session::PasswordChecker>(
            1, [gate = m_gate](const QByteArray& stored, const QByteArray& candidate) {
                // Each check uses up one permit and blocks while there is none. The comparison
                // after it is the real one, so the gate changes when a verdict comes, not what it
                // is.
                gate->acquire();
                return Session::PasswordChecker::verify_password(stored, candidate);
            }));
    }
    // Whatever still waits goes on, so that the checker can end.
    ~GatedChecks() { m_gate->release(1000); }
    // Permits add up: one that no check has taken yet stays in the semaphore and lets a later
    // check pass without waiting. Open just as many as the step under test needs.
    void open(int checks) { m_gate->release(checks); }

private:
    // Shared with the checker's lambda, which may still be using it on another thread when this
    // object is destroyed.
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
};

// The plug-in on SQLite with a user "alice" (password "secret") in a group holding rw on "kite".
class Sessions : public testing::Test
{
protected:
    // The rows are written after the plug-in has started. The permission is given to the group, so
    // alice holds it through her membership alone and not by a grant of her own.
    void SetUp() override
    {
        ASSERT_TRUE(plugin.start());
        alice = db.add_user(QStringLiteral("alice"), QStringLiteral("secret"));
        const quint32 group = db.add_group(QStringLiteral("ops"));
        db.add_member(alice, group);
        db.set_permissions(group, QStringLiteral("kite"), 6);
        plugin.users->serviceId(QStringLiteral("kite"));
    }

    // Logs alice in with her right password and returns the whole reply, with its id "L" and
    // either "result" or "error". The client must have been added before. The extra text is pasted
    // into the request's JSON, so it brings its own leading comma, as in , "duration": 0.
    QJsonObject login(TestClient& client, const QString& extra = QString())
    {
        return call_one(*plugin.sessions, client, login_text(QStringLiteral("alice"), QStringLiteral("secret"), extra));
    }
    // Sends the text and leaves whatever it starts running.
    void send(TestClient& client, const QString& text) { plugin.sessions->handleMessage(&client, text, false); }
    // Reads the count from the table itself rather than from the user manager, so it shows what
    // was really stored.
    qint64 failed_count()
    {
        return db.scalar(QStringLiteral("SELECT failed_count FROM {t}_users WHERE name='alice'")).toLongLong();
    }

    // Members are built in this order and destroyed in reverse. The plug-in is made from args, so
    // args comes before it, and the plug-in is gone before args and the database are.
    Database db{Engine::Sqlite};
    Session::Args args;
    Plugin plugin{args};
    // The row id of alice, 0 until SetUp has stored her. A test that builds its own Auth::UserData
    // uses it as the uid.
    quint32 alice = 0;
};

} // namespace

TEST_F(Sessions, NewClientsGetDistinctTemporaryUuids)
{
    TestClient a, b;
    const VornPHPX::Session sa = plugin.sessions->addClient(&a, a.sender());
    const VornPHPX::Session sb = plugin.sessions->addClient(&b, b.sender());
    // Lower-case hex in groups of 8-4-4-4-12, anchored at both ends. The braces that QUuid puts
    // around its default text would not match.
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    EXPECT_TRUE(uuid.match(QString::fromLatin1(sa->sid)).hasMatch()) << sa->sid.toStdString();
    EXPECT_NE(sa->sid, sb->sid);
    // An empty user is what marks a session as temporary: the connection is known, but nobody has
    // logged in on it.
    EXPECT_FALSE(sa->user);

    // A second addClient for the same object is refused with an empty handle.
    EXPECT_TRUE(plugin.sessions->addClient(&a, a.sender()).isNull());
    // Still two: the refused addClient neither added a record nor replaced the one client a
    // already had.
    EXPECT_EQ(plugin.sessions->client_count(), 2);

    // A temporary session ends at once and without a signal, as nobody was told of its creation
    // either. The second removal finds no record and says so by returning false.
    QSignalSpy destroyed(plugin.sessions.get(), &VornPHPX::ISession::sessionDestroyed);
    EXPECT_TRUE(plugin.sessions->removeClient(&a));
    EXPECT_FALSE(plugin.sessions->removeClient(&a));
    EXPECT_EQ(destroyed.count(), 0);
    EXPECT_EQ(plugin.sessions->client_count(), 1);
}

TEST_F(Sessions, LoggedInSessionOutlivesItsConnectionForTheTimeout)
{
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    // The spy starts after addClient, so the single signal counted below comes from the login.
    QSignalSpy created(plugin.sessions.get(), &VornPHPX::ISession::sessionCreated);
    const QJsonObject reply = login(client);
    const QJsonObject result = reply.value(QLatin1String("result")).toObject();
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(reply.value(QLatin1String("id")).toString(), QStringLiteral("L"));
    EXPECT_EQ(created.count(), 1);
    const QString sid = result.value(QLatin1String("sid")).toString();
    EXPECT_GT(result.value(QLatin1String("valid_until")).toInteger(), 0);

    // The signal carries the session handle. Keeping it lets the test look at the record after its
    // connection is gone.
    const VornPHPX::Session session = created.at(0).at(0).value<VornPHPX::Session>();
    QSignalSpy destroyed(plugin.sessions.get(), &VornPHPX::ISession::sessionDestroyed);
    LogCapture log;
    EXPECT_TRUE(plugin.sessions->removeClient(&client));
    // Closing the connection stamps the record with the current clock second, and the timeout
    // counts from there. The record stays, but it has no client to send to, so sendMessage returns
    // false and logs why.
    EXPECT_EQ(session->inactive_since, plugin.clock.now.sec);
    EXPECT_FALSE(plugin.sessions->sendMessage(session, QJsonObject{{QStringLiteral("event"), QStringLiteral("x")}}));
    EXPECT_TRUE(log.contains("is inactive and cannot receive messages"));

    // The bound is 600 seconds of inactivity, inclusive. With inactive_since = T, the timer run at
    // T+599 keeps the record and the run at T+600 ends it and emits sessionDestroyed.
    plugin.clock.now.sec += 599;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 1);
    plugin.clock.now.sec += 1;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 0);
    ASSERT_EQ(destroyed.count(), 1);
    EXPECT_EQ(destroyed.at(0).at(0).value<VornPHPX::Session>()->sid, sid.toUtf8());

    // Session ids are secrets: the log names them by fingerprint only.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(sid.toStdString()), std::string::npos) << line;
}

TEST_F(Sessions, ConnectedSessionIsNotExpiredByItsValidity)
{
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    ASSERT_TRUE(login(client, QStringLiteral(R"(, "duration": 0)")).contains(QLatin1String("result")));
    plugin.clock.now.sec += 100000;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 1);
    const QJsonObject reply = call_one(*plugin.sessions, client, QStringLiteral(R"({"id": 1, "method": "session.id"})"));
    EXPECT_EQ(reply.value(QLatin1String("result")).toObject().value(QLatin1String("user")).toObject().value(
                  QLatin1String("name")),
              QStringLiteral("alice"));
}

TEST_F(Sessions, SystemSessionEndsWithItsConnection)
{
    QBuffer device;
    TestClient client; // records through its own sender; the device is only the key
    // The sender below refers to this vector, so it must outlive the registration of the device.
    // The removeClient call near the end of the test ends that registration.
    std::vector<QString> texts;
    VornPHPX::Auth::User root(new VornPHPX::Auth::UserData);
    root->name = QStringLiteral("root");
    root->kind = VornPHPX::Auth::UserData::Local; // the manager makes it a system user regardless
    // A system session is made with its user already set, so no login goes before it. The key may
    // be any QObject, here a QBuffer, and the answers go through the lambda.
    const VornPHPX::Session session = plugin.sessions->createSystemSession(
        root, &device, [&texts](QObject&, const QByteArray& text, VornPHPX::ISession::Delivery) {
            texts.push_back(QString::fromUtf8(text));
            return true;
        });
    // This has to be an assertion that stops the test, because the next lines dereference the
    // optional user.
    ASSERT_TRUE(session->user);
    EXPECT_EQ((*session->user)->kind, VornPHPX::Auth::UserData::System);
    EXPECT_FALSE((*session->user)->uid);
    // The fixture grants nothing but 6 on "kite", and that to alice's group. A request for 7 on
    // service 12345 can succeed here just because the user is a system one.
    EXPECT_TRUE(plugin.users->authorize(session, 12345, 7));

    // handleMessage returns true because the message was dealt with, although its answer is an
    // error. A system session cannot turn itself into a user's session with session.create.
    EXPECT_TRUE(plugin.sessions->handleMessage(
        &device, QStringLiteral(R"({"id": 1, "method": "session.create", "params": {"token": "x"}})"), true));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].contains(QLatin1String("Invalid Session")));

    // Unlike a logged-in session, which lingers for its timeout, this one is destroyed within
    // removeClient. The signal and the count of 0 are there without a timer run.
    QSignalSpy destroyed(plugin.sessions.get(), &VornPHPX::ISession::sessionDestroyed);
    EXPECT_TRUE(plugin.sessions->removeClient(&device));
    EXPECT_EQ(destroyed.count(), 1);
    EXPECT_EQ(plugin.sessions->client_count(), 0);
}

TEST_F(Sessions, DebugLoginGetsIndentedReplies)
{
    TestClient plain, debug;
    plugin.sessions->addClient(&plain, plain.sender());
    plugin.sessions->addClient(&debug, debug.sender());
    login(plain);
    call(*plugin.sessions, debug, login_text(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral(R"(, "debug": true)")));
    // If the login reply were still recorded here, the size checks below would count it along with
    // the version reply. For the plain client the next line clears the list.
    ASSERT_EQ(debug.texts.size(), 0u); // call() took them
    plain.texts.clear();
    plugin.sessions->handleMessage(&plain, QStringLiteral(R"({"id": 1, "method": "session.version"})"), false);
    plugin.sessions->handleMessage(&debug, QStringLiteral(R"({"id": 1, "method": "session.version"})"), false);
    ASSERT_EQ(plain.texts.size(), 1u);
    ASSERT_EQ(debug.texts.size(), 1u);
    // Compact JSON has no line break at all, while the indented form starts its first nested line
    // with a newline and four spaces. That pair is what tells the two apart.
    EXPECT_FALSE(plain.texts[0].contains(QLatin1Char('\n')));
    EXPECT_TRUE(debug.texts[0].contains(QLatin1String("\n    ")));
}

// A text made on another thread reaches a compact client as its very bytes, multi-byte characters
// included; a client that asked for indented answers still gets it indented.
TEST_F(Sessions, TextGoesOutAsItsBytesAndIndentedToADebugClient)
{
    // The plain client never logs in, so this also shows that sendText serves a temporary session.
    // For the debug client the handle is taken from sessionCreated, since indentation comes with
    // the login.
    TestClient plain, debug;
    const VornPHPX::Session plain_session = plugin.sessions->addClient(&plain, plain.sender());
    plugin.sessions->addClient(&debug, debug.sender());
    QSignalSpy created(plugin.sessions.get(), &VornPHPX::ISession::sessionCreated);
    call(*plugin.sessions, debug, login_text(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral(R"(, "debug": true)")));
    ASSERT_EQ(created.count(), 1);
    const auto debug_session = created.at(0).at(0).value<VornPHPX::Session>();

    // Mixes characters of two bytes (ü, ß, é), three (€) and four (😀) in UTF-8. The 100000 é alone
    // take 200000 bytes, so a length counted in characters instead of bytes would cut the text
    // short.
    const QByteArray text = QStringLiteral(R"({"id":7,"result":{"body":"Grüße € 😀 %1"}})")
                                .arg(QString(100000, QChar(0x00e9)))
                                .toUtf8();
    const auto reply = VornPHPX::ISession::Delivery::Reply;
    ASSERT_TRUE(plugin.sessions->sendText(plain_session, text, reply));
    ASSERT_TRUE(plugin.sessions->sendText(debug_session, text, reply));
    ASSERT_EQ(plain.texts.size(), 1u);
    ASSERT_EQ(debug.texts.size(), 1u);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print some 200 kB of text. The
    // indented copy cannot equal the bytes and is compared below as parsed JSON.
    EXPECT_TRUE(plain.texts[0].toUtf8() == text);
    EXPECT_TRUE(debug.texts[0].contains(QLatin1String("\n    ")));
    EXPECT_EQ(debug.lastObject(), QJsonDocument::fromJson(text).object());
}

// The transport learns what each message is: one that answers an id is a reply, one without an id
// a notification, which a transport may drop for a reader that does not read; a text goes as its
// sender says, also to a client that gets it indented.
TEST_F(Sessions, TheTransportLearnsRepliesFromNotifications)
{
    using Delivery = VornPHPX::ISession::Delivery;
    TestClient plain, debug;
    const VornPHPX::Session plain_session = plugin.sessions->addClient(&plain, plain.sender());
    plugin.sessions->addClient(&debug, debug.sender());
    QSignalSpy created(plugin.sessions.get(), &VornPHPX::ISession::sessionCreated);
    call(*plugin.sessions, debug, login_text(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral(R"(, "debug": true)")));
    ASSERT_EQ(created.count(), 1);
    const auto debug_session = created.at(0).at(0).value<VornPHPX::Session>();
    // Forgets the reply to the login, so the list holds just what the one sendText to this client
    // adds.
    debug.deliveries.clear();

    // A single request, a batch and a text that is no JSON each bring one answer. The last has no
    // id that could be read, yet its error is a reply as well.
    call(*plugin.sessions, plain, QStringLiteral(R"({"id": 1, "method": "session.version"})"));
    call(*plugin.sessions, plain, QStringLiteral(R"([{"id": 2, "method": "session.version"}])"));
    call(*plugin.sessions, plain, QStringLiteral("{broken"));
    const QJsonObject event{{"event", "x.EVENT"}, {"params", QJsonObject{}}};
    ASSERT_TRUE(plugin.sessions->sendMessage(plain_session, event));
    // The same sendMessage as above, but the object has an id, so it counts as a late reply. The
    // kind follows from the content and not from the method called.
    ASSERT_TRUE(plugin.sessions->sendMessage(plain_session, QJsonObject{{"id", 3}, {"result", "late"}}));
    ASSERT_TRUE(plugin.sessions->sendResult(plain_session, 4, "late"));
    const QByteArray event_text = QJsonDocument(event).toJson(QJsonDocument::Compact);
    // Here the caller names the kind, as the text is already serialized.
    ASSERT_TRUE(plugin.sessions->sendText(plain_session, event_text, Delivery::Notification));
    ASSERT_TRUE(plugin.sessions->sendText(debug_session, event_text, Delivery::Notification));
    // In order: request, batch and broken text give three replies, the event a notification, the
    // object with id 3 and the result for id 4 two replies, and the event sent as text a
    // notification.
    EXPECT_EQ(plain.deliveries, (std::vector<Delivery>{Delivery::Reply, Delivery::Reply, Delivery::Reply,
                                                       Delivery::Notification, Delivery::Reply, Delivery::Reply,
                                                       Delivery::Notification}));
    EXPECT_EQ(debug.deliveries, std::vector<Delivery>{Delivery::Notification});
}

TEST_F(Sessions, SendErrorLeavesOutEmptyMessageAndNullData)
{
    TestClient client;
    const VornPHPX::Session session = plugin.sessions->addClient(&client, client.sender());
    // An empty QString and a null QJsonValue mean "not given", so the error object holds its code
    // and no empty "message" or "data" beside it.
    EXPECT_TRUE(plugin.sessions->sendError(session, 3, -32000, QString(), QJsonValue()));
    EXPECT_EQ(client.lastObject(),
              (QJsonObject{{QStringLiteral("id"), 3}, {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32000}}}}));
    // An Undefined value cannot be stored in a QJsonObject: inserting it would leave the key out.
    // The reply must still have an "id", so it is sent as null.
    EXPECT_TRUE(plugin.sessions->sendError(session, QJsonValue(QJsonValue::Undefined), 1, QStringLiteral("m"),
                                           QJsonArray{1}));
    EXPECT_EQ(client.lastObject(),
              (QJsonObject{{QStringLiteral("id"), QJsonValue()},
                           {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), 1},
                                                                 {QStringLiteral("message"), QStringLiteral("m")},
                                                                 {QStringLiteral("data"), QJsonArray{1}}}}}));
    // Makes the client's sender report failure. sendResult passes that on to its caller.
    client.accept = false;
    EXPECT_FALSE(plugin.sessions->sendResult(session, 4, true));

    // A session the manager never handed out has no client behind its sid, so sending to it fails
    // instead of reaching someone else.
    VornPHPX::Session stranger(new VornPHPX::SessionData);
    stranger->sid = "nobody";
    EXPECT_FALSE(plugin.sessions->sendResult(stranger, 4, true));
}

TEST_F(Sessions, PendingLoginTimesOutOrIsDroppedWithItsConnection)
{
    SilentUserManager silent;
    // The manager now points to an object local to this test, while the plug-in lives on in the
    // fixture. The last line therefore puts the real user manager back before this one is
    // destroyed.
    plugin.sessions->set_user_manager(&silent);
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());

    // No answer yet, but the request has reached the user manager, as the recorded session shows.
    EXPECT_TRUE(call(*plugin.sessions, client, login_text(QStringLiteral("bob"), QStringLiteral("pw"))).empty());
    ASSERT_EQ(silent.asked.size(), 1u);
    // One login at a time per session.
    QJsonObject reply = call_one(*plugin.sessions, client, login_text(QStringLiteral("bob"), QStringLiteral("pw")));
    // The second login is refused with an error of its own and leaves the first alone: one entry
    // is still pending.
    EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32001);
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Authentication pending"));
    EXPECT_EQ(plugin.sessions->pending_count(), 1);

    // A pending login has 60 seconds. The timer run at exactly 60 leaves it, the one at 61 answers
    // it with an error under the login's own id "L".
    plugin.clock.now.sec += 60;
    plugin.sessions->timerTimeout();
    EXPECT_TRUE(client.texts.empty());
    plugin.clock.now.sec += 1;
    LogCapture log;
    plugin.sessions->timerTimeout();
    ASSERT_EQ(client.texts.size(), 1u);
    EXPECT_EQ(client.lastObject().value(QLatin1String("id")).toString(), QStringLiteral("L"));
    EXPECT_EQ(error_of(client.lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication timed out"));
    EXPECT_TRUE(log.contains("Client authentication timed out for user 'bob'"));
    EXPECT_EQ(plugin.sessions->pending_count(), 0);

    // A late answer finds nothing.
    emit silent.authOk(silent.asked[0], VornPHPX::Auth::User(new VornPHPX::Auth::UserData));
    EXPECT_TRUE(log.contains("No pending authentication requests for the session with ID"));

    // A closed connection drops its pending login without a reply.
    client.texts.clear();
    // The timeout ended the login and not the connection, so the same client may try again without
    // another addClient.
    call(*plugin.sessions, client, login_text(QStringLiteral("bob"), QStringLiteral("pw")));
    EXPECT_EQ(plugin.sessions->pending_count(), 1);
    plugin.sessions->removeClient(&client);
    EXPECT_EQ(plugin.sessions->pending_count(), 0);
    // The entry went away with the connection, and nothing was sent to a client that is on its way
    // out.
    EXPECT_TRUE(client.texts.empty());
    plugin.sessions->set_user_manager(plugin.users.get());
}

TEST_F(Sessions, WhatAConnectionSendsWhileItsLoginIsPendingWaitsUpToABound)
{
    SilentUserManager silent;
    plugin.sessions->set_user_manager(&silent);
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    send(client, login_text(QStringLiteral("bob"), QStringLiteral("pw")));
    const qsizetype bound = Session::Manager::MAX_HELD_MESSAGES;
    // Sends one message more than may be held, with ids 0 to bound. Those below the bound are kept
    // without a sign to the client, and the one whose id equals the bound is refused.
    for (qsizetype i = 0; i <= bound; ++i)
        send(client, QStringLiteral(R"({"id": %1, "method": "session.version"})").arg(i));
    // Past the bound a request is refused at once; the others wait for the login's answer.
    ASSERT_EQ(client.texts.size(), 1u);
    EXPECT_EQ(client.lastObject().value(QLatin1String("id")).toInt(), bound);
    EXPECT_EQ(error_of(client.lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication pending"));
    // A message worth the pool is not parsed to be refused: one answer for it, with its id.
    QString large = QStringLiteral(R"({"id": "large", "method": "session.version", "params": [)");
    // Builds 3000 elements "[0]" with commas between them, 3000 * 3 + 2999 = 11999 characters of
    // parameters, to make the message a large one.
    for (int i = 0; i < 3000; ++i)
        large += (i ? QStringLiteral(",") : QString()) + QStringLiteral("[0]");
    send(client, large + QStringLiteral("]}"));
    // One answer from the small request past the bound and one from the large message. The count
    // would show a second refusal of the same message.
    ASSERT_EQ(client.texts.size(), 2u);
    EXPECT_EQ(client.lastObject().value(QLatin1String("id")).toString(), QStringLiteral("large"));
    EXPECT_EQ(error_of(client.lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication pending"));

    // Drops the two refusals, so that what is taken below is just what the login's answer sets
    // free.
    client.texts.clear();
    emit silent.authFailed(silent.asked.at(0),
                           VornPHPX::Auth::Failure{VornPHPX::Auth::Failure::InvalidCredentials, "x", "Nope", {}});
    const auto docs = client.take();
    // The failed login is answered first and the held messages after it, in the order they were
    // sent: docs[0] is the failure and docs[i + 1] has id i. A failed login does not discard what
    // waited behind it.
    ASSERT_EQ(docs.size(), size_t(bound) + 1);
    EXPECT_EQ(error_of(docs[0].object()).value(QLatin1String("message")).toString(), QStringLiteral("Nope"));
    for (qsizetype i = 0; i < bound; ++i)
        EXPECT_EQ(docs[size_t(i) + 1].object().value(QLatin1String("id")).toInt(), i);
    plugin.sessions->set_user_manager(plugin.users.get());
}

TEST_F(Sessions, FailedLoginAuditLineEscapesWhatTheClientSent)
{
    TestClient client;
    const VornPHPX::Session session = plugin.sessions->addClient(&client, client.sender());
    // The handle shares its data with the manager, so filling in the peer here, as a transport
    // would, is enough for the audit line to show it. It has to happen before the login.
    session->peer_kind = VornPHPX::SessionData::WebSocketPeer;
    session->peer_address = QStringLiteral("10.0.0.9");
    session->peer_port = 4242;
    // A header value with a line break could otherwise start a log line of its own.
    session->x_forwarded_for = QStringLiteral("1.2.3.4\nFAKE LINE");
    session->forwarded = QStringLiteral("for=\"x\"");
    LogCapture log;
    // The doubled backslashes leave JSON escapes in the request, so the user name that arrives
    // holds a real carriage return and a real escape character.
    const QJsonObject reply =
        call_one(*plugin.sessions, client, login_text(QStringLiteral("eve\\r\\u001b[31m"), QStringLiteral("pw")));
    // The client learns no more than that the login failed. That the user is unknown is written to
    // the log alone.
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Authentication failed"));
    // Control characters appear as visible escapes (\r, \x1b, \n), and quotes inside a quoted
    // header value get a backslash, so the end of each value stays clear to a reader of the log.
    EXPECT_TRUE(log.contains("Client authentication failed: user='eve\\r\\x1b[31m', backend=local, "
                             "reason=unknown-user, peer=10.0.0.9:4242, forwarded(untrusted): "
                             "X-Forwarded-For: \"1.2.3.4\\nFAKE LINE\"; Forwarded: \"for=\\\"x\\\"\""));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Follows one connection through login, session.destroy and a second login. The logout ends the
// logged-in session at once, without waiting for the timeout, while the client stays registered
// and can log in again without addClient.
TEST_F(Sessions, DestroyGivesTheConnectionANewTemporarySession)
{
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    const QString sid = login(client).value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();
    QSignalSpy destroyed(plugin.sessions.get(), &VornPHPX::ISession::sessionDestroyed);
    QJsonObject reply = call_one(*plugin.sessions, client, QStringLiteral(R"({"id": 2, "method": "session.destroy"})"));
    EXPECT_EQ(reply.value(QLatin1String("result")).toString(), QStringLiteral("OK"));
    ASSERT_EQ(destroyed.count(), 1);
    EXPECT_EQ(destroyed.at(0).at(0).value<VornPHPX::Session>()->sid, sid.toUtf8());
    // The connection is still served, but its new temporary session has no user, so session.id is
    // answered with an error.
    reply = call_one(*plugin.sessions, client, QStringLiteral(R"({"id": 3, "method": "session.id"})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Invalid Session"));
    // Logged in again from the same connection.
    EXPECT_TRUE(login(client).contains(QLatin1String("result")));
    // A connection holds one login: while it is logged in, even the right password is refused and
    // the session it has stays.
    reply = call_one(*plugin.sessions, client, login_text(QStringLiteral("alice"), QStringLiteral("secret")));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Session is already created"));
}

// The peer belongs to the connection, not to one of its sessions: a login after a logout, or a
// restore, counts against the connection's own address, on which the password checks are shared.
TEST_F(Sessions, TheConnectionsPeerOutlivesItsSessions)
{
    TestClient first, second;
    // Writes the address through the shared handle of the temporary session. Nothing below sets it
    // again, so later sessions can have it just from the connection.
    const auto with_peer = [](const VornPHPX::Session& session, const char* address) {
        session->peer_kind = VornPHPX::SessionData::TcpPeer;
        session->peer_address = QLatin1String(address);
        session->peer_port = 40000;
    };
    with_peer(plugin.sessions->addClient(&first, first.sender()), "10.0.0.1");
    with_peer(plugin.sessions->addClient(&second, second.sender()), "10.0.0.2");
    QSignalSpy created(plugin.sessions.get(), &VornPHPX::ISession::sessionCreated);
    ASSERT_TRUE(login(first).contains(QLatin1String("result")));
    ASSERT_EQ(call_one(*plugin.sessions, first, QStringLiteral(R"({"id": 2, "method": "session.destroy"})"))
                  .value(QLatin1String("result")),
              QStringLiteral("OK"));
    const QString sid = login(first).value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();
    ASSERT_EQ(created.count(), 2);
    // Index 0 is the first login, 1 the login after the logout and 2 the restore, as each of them
    // emits sessionCreated.
    const auto session_of = [&](int i) { return created.at(i).at(0).value<VornPHPX::Session>(); };
    EXPECT_EQ(VornPHPX::LoginWait::share_of(session_of(1)), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(session_of(1)->peer_port, 40000);

    // A session that is still connected cannot be restored, so its first connection has to go
    // before the second asks for it.
    plugin.sessions->removeClient(&first);
    const QJsonObject restored = call_one(
        *plugin.sessions, second,
        QStringLiteral(R"({"id": "R", "method": "session.restore", "params": {"sid": "%1", "user": "alice", "token": "secret"}})")
            .arg(sid));
    ASSERT_TRUE(restored.contains(QLatin1String("result"))) << QJsonDocument(restored).toJson().toStdString();
    ASSERT_EQ(created.count(), 3);
    EXPECT_EQ(VornPHPX::LoginWait::share_of(session_of(2)), QStringLiteral("10.0.0.2"));
}

TEST_F(Sessions, RestoreTakesUpAnInactiveSessionOfTheSameUser)
{
    // Mallory has a valid password of her own, so the refusal further down is about whose session
    // it is and not about her credentials.
    db.add_user(QStringLiteral("mallory"), QStringLiteral("pw2"));
    TestClient first, second;
    plugin.sessions->addClient(&first, first.sender());
    plugin.sessions->addClient(&second, second.sender());
    const QString sid = login(first).value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();

    const QString restore = QStringLiteral(
        R"({"id": "R", "method": "session.restore", "params": {"sid": "%1", "user": "%2", "token": "%3"}})");
    // Still connected.
    QJsonObject reply = call_one(*plugin.sessions, second, restore.arg(sid, QStringLiteral("alice"), QStringLiteral("secret")));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Session in use"));

    // From here on the session is inactive and could be taken up. The refusals that follow thus
    // have other reasons than "Session in use".
    plugin.sessions->removeClient(&first);
    // Another user's session.
    reply = call_one(*plugin.sessions, second, restore.arg(sid, QStringLiteral("mallory"), QStringLiteral("pw2")));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Invalid Session"));
    // An unknown id.
    reply = call_one(*plugin.sessions, second, restore.arg(QStringLiteral("nope"), QStringLiteral("alice"), QStringLiteral("secret")));
    // The same answer as for another user's session, so the reply does not give away whether a
    // session id exists.
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Invalid Session"));

    // The inactive session and the second connection's temporary one. The refused attempts neither
    // used up the first nor added a record.
    EXPECT_EQ(plugin.sessions->client_count(), 2);
    reply = call_one(*plugin.sessions, second, restore.arg(sid, QStringLiteral("alice"), QStringLiteral("secret")));
    EXPECT_EQ(reply.value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString(), sid);
    EXPECT_EQ(reply.value(QLatin1String("id")).toString(), QStringLiteral("R"));
    // The restored session takes the place of the connection's temporary one, so two records
    // become one. It keeps its sid, and the client goes on under the id it asked for.
    EXPECT_EQ(plugin.sessions->client_count(), 1);
    reply = call_one(*plugin.sessions, second, QStringLiteral(R"({"id": 5, "method": "session.id"})"));
    EXPECT_EQ(reply.value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString(), sid);
    // The restored record is attached again: it no longer expires.
    plugin.clock.now.sec += 100000;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 1);
}

TEST_F(Sessions, BatchRequestsAfterALoginRunInTheNewSession)
{
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    // The handler answers with the user of the session it is given. RequiresUser lets it run for a
    // logged-in session, so the second request of the batch can succeed just if the login before
    // it has finished and the batch goes on in the new session.
    plugin.sessions->registerHandler(
        QStringLiteral("jq"), 5,
        [](const VornPHPX::Session& s, const QString&, const QJsonObject& r) {
            return RpcWire::createResponse(r.value(QLatin1String("id")), s.user_as_string());
        },
        VornPHPX::ISession::RequiresUser);
    const auto docs = call(*plugin.sessions, client,
                           QStringLiteral("[%1, {\"id\": 2, \"method\": \"jq.list\"}]")
                               .arg(login_text(QStringLiteral("alice"), QStringLiteral("secret"))));
    ASSERT_EQ(docs.size(), 2u);
    // The login reply goes out on its own, ahead of the batch's array.
    EXPECT_TRUE(docs[0].object().contains(QLatin1String("result")));
    ASSERT_TRUE(docs[1].isArray());
    // The array holds the answer to id 2 alone. The login has had its own reply and is not
    // repeated here.
    ASSERT_EQ(docs[1].array().size(), 1);
    EXPECT_TRUE(docs[1].array()[0].toObject().value(QLatin1String("result")).toString().startsWith(
        QLatin1String("local://'alice'")));
}

// Covers client objects that are deleted without a removeClient call. The timer has to notice that
// they are gone and then treat their records as if they had been removed.
TEST_F(Sessions, RecordsOfDestroyedClientObjectsAreClosedByTheTimer)
{
    // On the heap, so that each object can be destroyed in the middle of the test.
    auto temporary = std::make_unique<TestClient>();
    auto logged_in = std::make_unique<TestClient>();
    plugin.sessions->addClient(temporary.get(), temporary->sender());
    plugin.sessions->addClient(logged_in.get(), logged_in->sender());
    login(*logged_in);
    temporary.reset();
    logged_in.reset();

    QSignalSpy destroyed(plugin.sessions.get(), &VornPHPX::ISession::sessionDestroyed);
    // The first run closes the temporary record. The clock has not moved since the clients went
    // away, so the 600 seconds added below are the logged-in session's full timeout.
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 1); // the logged-in one waits for its timeout
    plugin.clock.now.sec += 600;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(plugin.sessions->client_count(), 0);
    // One signal for two closed records: the temporary session ended without one.
    EXPECT_EQ(destroyed.count(), 1);
}

TEST_F(Sessions, OtherClientsAreAnsweredWhileAPasswordIsChecked)
{
    // In place before the first login, so that its check stops at the gate.
    GatedChecks checks(*plugin.users);
    TestClient logging_in, other;
    plugin.sessions->addClient(&logging_in, logging_in.sender());
    plugin.sessions->addClient(&other, other.sender());

    // Returns while the check is held on its own thread. If the password were checked within
    // handleMessage, this call would block for good, as nothing has opened the gate yet.
    send(logging_in, login_text(QStringLiteral("alice"), QStringLiteral("secret")));
    EXPECT_EQ(plugin.users->waiting_checks(), 1);
    send(other, QStringLiteral(R"({"id": 7, "method": "session.version"})"));
    ASSERT_EQ(other.texts.size(), 1u);
    EXPECT_EQ(other.lastObject().value(QLatin1String("result")).toObject().value(QLatin1String("minor")).toInt(), 15);
    // The connection that logs in keeps its order: what it sends next waits for the login's answer.
    send(logging_in, QStringLiteral(R"({"id": 8, "method": "session.id"})"));
    EXPECT_TRUE(logging_in.texts.empty());

    // The order matters: finish_checks waits for the outstanding checks, so the gate has to be
    // open before it is called. When it returns, the verdict has been handled and the replies are
    // recorded.
    checks.open(1);
    plugin.users->finish_checks();
    const auto docs = logging_in.take();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].object().value(QLatin1String("id")).toString(), QStringLiteral("L"));
    const QString sid = docs[0].object().value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString();
    ASSERT_FALSE(sid.isEmpty());
    // The request with id 8 was sent before there was a login, yet it reports the sid from the
    // login's reply. It ran after the login was answered, in the new session and not in the
    // temporary one.
    EXPECT_EQ(docs[1].object().value(QLatin1String("result")).toObject().value(QLatin1String("sid")).toString(), sid);
}

TEST_F(Sessions, LoginsOfOneUserAreJudgedInTurnAndCountWithoutTheirConnection)
{
    GatedChecks checks(*plugin.users);
    TestClient wrong, right;
    plugin.sessions->addClient(&wrong, wrong.sender());
    plugin.sessions->addClient(&right, right.sender());
    // The right password arrives while the wrong one is checked: it waits, then meets the pause.
    send(wrong, login_text(QStringLiteral("alice"), QStringLiteral("nope")));
    send(right, login_text(QStringLiteral("alice"), QStringLiteral("secret")));
    // Two logins but one check: the second does not take a place in the pool, it stands behind the
    // first login of the same user.
    EXPECT_EQ(plugin.users->waiting_checks(), 1);
    EXPECT_EQ(plugin.users->logins_behind(), 1);
    checks.open(2);
    plugin.users->finish_checks();
    EXPECT_EQ(error_of(wrong.lastObject()).value(QLatin1String("message")).toString(), QStringLiteral("Authentication failed"));
    // The password was right, but the failure judged just before it started a pause for alice.
    // Were both checked side by side, many guesses could be tried before the first one counted.
    EXPECT_EQ(error_of(right.lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Login temporarily paused, try again later."));
    // The wrong password counts and the login refused by the pause does not.
    EXPECT_EQ(failed_count(), 1);

    // A wrong password whose connection closed while it was checked still counts.
    plugin.clock.advance_ms(10000);
    TestClient gone;
    plugin.sessions->addClient(&gone, gone.sender());
    send(gone, login_text(QStringLiteral("alice"), QStringLiteral("nope")));
    // The gate is still closed, so the connection goes away while its check is unfinished.
    plugin.sessions->removeClient(&gone);
    LogCapture log;
    checks.open(1);
    plugin.users->finish_checks();
    EXPECT_TRUE(gone.texts.empty());
    // The failure is stored for the user when the check ends, whether or not a client still waits.
    // Closing the connection early therefore does not spare a guess from being counted.
    EXPECT_EQ(failed_count(), 2);
    EXPECT_TRUE(log.contains("No pending authentication requests for the session with ID"));
}

// The checks waiting for the pool are shared out: a user has one of them (its further logins wait
// behind it, up to a bound), an address (an IPv6 host: its /64) a quarter while few addresses want
// the pool and the pool divided among them when more do; a login from a peer that holds no check
// finds a place even in a full pool, where the largest holder's newest waiting check gives it up.
TEST_F(Sessions, PasswordChecksAreSharedOutByUserAndAddress)
{
    GatedChecks checks(*plugin.users);
    LogCapture log;
    struct Attempt {
        QString user;
        QString password;
        QString address; // empty: a peer without an address, a share of its own
        bool waits;      // false: refused at once as paused
    };
    // The whole plan is laid out first and sent afterwards in this order. Each entry states
    // whether it should wait, which depends on all the entries before it.
    std::vector<Attempt> attempts;
    // One user from many connections: one check, the next ones behind it, then refusals.
    for (int i = 0; i < 1 + Session::UserManager::LOGINS_BEHIND_A_CHECK + 3; ++i)
        attempts.push_back({"alice", "secret", {}, i <= Session::UserManager::LOGINS_BEHIND_A_CHECK});
    // Makes a new user for each call, u0, u1 and so on. Each has a check of its own, so the limit
    // for one user cannot hide the limits for addresses that are tested here.
    int next_user = 0;
    auto other_user = [&] {
        const QString name = QStringLiteral("u%1").arg(next_user++);
        db.add_user(name, QStringLiteral("pw"));
        return name;
    };
    // A second holder without an address. With alice's one check that makes the two checks so_far
    // starts from, since the logins behind alice's do not count.
    attempts.push_back({other_user(), "pw", {}, true});
    // One address: its share of checks, then refusals; its neighbours are other addresses, but the
    // hosts of one IPv6 /64 are one. Three peers want the pool when the first address comes (a
    // quarter of it, the most an address holds), five when the second does (a fifth of it).
    const int shares[] = {Session::UserManager::CHECKS_PER_ADDRESS, Session::UserManager::MAX_WAITING_CHECKS / 5};
    // The %1 becomes a new host number for each attempt, as in 2001:db8:0:1::1 and ::2, all in one
    // /64. The neighbour differs in the fourth group and so lies in another /64.
    const std::pair<QString, QString> addresses[] = {{"10.0.0.1", "10.0.0.2"},
                                                    {"2001:db8:0:1::%1", "2001:db8:0:2::1"}};
    int so_far = 2;
    // The index of the newest check the first address still has waiting, the one that must give
    // way when the pool overflows.
    size_t last_of_first = 0;
    for (int a = 0; a < 2; ++a) {
        const auto& [crowded, neighbour] = addresses[a];
        // One round more than the share: attempts 0 to shares[a] - 1 wait and the last is refused.
        for (int i = 0; i <= shares[a]; ++i)
            attempts.push_back(
                {other_user(), "pw", crowded.contains('%') ? crowded.arg(i + 1) : crowded, i < shares[a]});
        // The last entry at this point is the refused one, so the newest waiting one is at size -
        // 2. It has to be read before the neighbour is appended.
        if (a == 0)
            last_of_first = attempts.size() - 2;
        attempts.push_back({other_user(), "pw", neighbour, true});
        // The accepted checks of the address plus the one of its neighbour. The refused attempt
        // holds no place and is left out.
        so_far += shares[a] + 1;
    }
    // Everyone else up to the bound of all checks, and one past it, who holds nothing: the first
    // address, the largest holder, gives its newest waiting check up.
    for (int i = so_far; i <= Session::UserManager::MAX_WAITING_CHECKS; ++i)
        attempts.push_back({other_user(), "pw", {}, true});

    // The manager knows a client by its pointer. With unique_ptr the objects keep their addresses
    // when the vector grows.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Attempt& attempt : attempts) {
        clients.push_back(std::make_unique<TestClient>());
        const VornPHPX::Session session = plugin.sessions->addClient(clients.back().get(), clients.back()->sender());
        // The peer is set before the login is sent, because the share is decided when the login
        // arrives. An empty address leaves the session's peer as addClient made it.
        if (!attempt.address.isEmpty()) {
            session->peer_kind = VornPHPX::SessionData::TcpPeer;
            session->peer_address = attempt.address;
        }
        send(*clients.back(), login_text(attempt.user, attempt.password));
        const size_t i = clients.size() - 1;
        // The last attempt acts on another client besides its own, so its outcome is checked after
        // the loop.
        if (i == attempts.size() - 1)
            break;
        if (attempt.waits) {
            EXPECT_TRUE(clients.back()->texts.empty()) << i << " " << attempt.user.toStdString();
        } else {
            EXPECT_EQ(error_of(clients.back()->lastObject()).value(QLatin1String("message")).toString(),
                      QStringLiteral("Login temporarily paused, try again later."))
                << i << " " << attempt.user.toStdString();
        }
    }
    // The newcomer waits in silence, and the login that lost its place gets the usual paused
    // answer at that moment.
    EXPECT_TRUE(clients.back()->texts.empty());
    EXPECT_EQ(error_of(clients[last_of_first]->lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Login temporarily paused, try again later."));
    // It has had its answer, so the final loop must not expect a result for it.
    attempts[last_of_first].waits = false;
    EXPECT_TRUE(log.contains("its place went to a login from session "));
    // One check left and one came in, so the pool is exactly full.
    EXPECT_EQ(plugin.users->waiting_checks(), Session::UserManager::MAX_WAITING_CHECKS);
    EXPECT_EQ(plugin.users->logins_behind(), Session::UserManager::LOGINS_BEHIND_A_CHECK);
    // The 8 is LOGINS_BEHIND_A_CHECK. Of alice's 1 + 8 + 3 = 12 logins, number 0 holds the check,
    // 1 to 8 wait behind it and 9 to 11 are refused.
    EXPECT_TRUE(log.contains("Refused the login of user 'alice': 8 of its logins wait for its password check"));
    EXPECT_TRUE(log.contains("reason=throttled"));

    // Every login that waited is answered, those behind alice's check in turn.
    checks.open(1000);
    plugin.users->finish_checks();
    // finish_checks also carries the logins behind a check to their end, so both counts are zero
    // after the one call.
    EXPECT_EQ(plugin.users->waiting_checks(), 0);
    EXPECT_EQ(plugin.users->logins_behind(), 0);
    for (size_t i = 0; i < attempts.size(); ++i) {
        // Every password in the plan is right, so whoever was allowed to wait must end with a
        // result. The refused ones were looked at when they were sent.
        if (attempts[i].waits) {
            EXPECT_TRUE(clients[i]->lastObject().contains(QLatin1String("result")))
                << i << " " << QJsonDocument(clients[i]->lastObject()).toJson().toStdString();
        }
    }
}

// The user manager answers a login with the session it was handed; a login that timed out may still
// be answered after the connection tried again, and that answer belongs to the earlier try.
TEST_F(Sessions, ALateAnswerOfATimedOutLoginDoesNotAnswerTheRetry)
{
    SilentUserManager silent;
    plugin.sessions->set_user_manager(&silent);
    TestClient client;
    plugin.sessions->addClient(&client, client.sender());
    send(client, login_text(QStringLiteral("alice"), QStringLiteral("secret")));
    // One second past the 60 a pending login may take.
    plugin.clock.now.sec += 61;
    plugin.sessions->timerTimeout();
    EXPECT_EQ(error_of(client.lastObject()).value(QLatin1String("message")).toString(),
              QStringLiteral("Authentication timed out"));
    // The retry brings another password, and the user manager now holds two handles for the same
    // connection, one for each try.
    send(client, login_text(QStringLiteral("alice"), QStringLiteral("a guess")));
    ASSERT_EQ(silent.asked.size(), 2u);
    client.texts.clear();

    LogCapture log;
    // A complete local user with alice's real uid, so the answer could log the connection in if
    // the manager took it for the retry.
    auto* user = new VornPHPX::Auth::UserData;
    user->kind = VornPHPX::Auth::UserData::Local;
    user->uid = alice;
    user->name = QStringLiteral("alice");
    emit silent.authOk(silent.asked[0], VornPHPX::Auth::User(user));
    // Nothing is sent, nobody is logged in and the retry is still pending. Matched by connection
    // alone, the success of the first password would have let "a guess" in.
    EXPECT_TRUE(client.texts.empty());
    EXPECT_FALSE(plugin.sessions->isLoggedIn(&client));
    EXPECT_EQ(plugin.sessions->pending_count(), 1);
    EXPECT_TRUE(log.contains("No pending authentication requests for the session with ID"));

    // The retry gets its own verdict through its own handle, so the late answer has not used up
    // its pending entry.
    emit silent.authFailed(silent.asked[1],
                           VornPHPX::Auth::Failure{VornPHPX::Auth::Failure::InvalidCredentials, "x", "Nope", {}});
    EXPECT_EQ(error_of(client.lastObject()).value(QLatin1String("message")).toString(), QStringLiteral("Nope"));
    EXPECT_FALSE(plugin.sessions->isLoggedIn(&client));
    EXPECT_EQ(plugin.sessions->pending_count(), 0);
    plugin.sessions->set_user_manager(plugin.users.get());
}
