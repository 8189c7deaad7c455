// URL actions against real local HTTP and HTTPS servers (certificates from a test CA made by
// openssl): bodies and headers, the statuses written into the action rows, the actions that are
// refused or stop the list, and the bounds on what a target may do: deadline, certificate checks,
// redirects and answer size.

#include "monitor_test_support.h"

#include <http_test_server.h>
#include <test_ca.h>

#include <ox_monitor_action_handler.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QUrlQuery>

using namespace montest;
using httptest::Response;
using Monitor::Action;

namespace {

constexpr int Json = Monitor::ContentType::Json;
constexpr int Form = Monitor::ContentType::FormUrlEncoded;

Action url_action(int id, const QString& target, int content_type = Json)
{
    return Action(id, -1, Monitor::ActionType::Url, target.toUtf8(), content_type);
}

Action other_action(int id, int type, const char* target = "ops@example.com")
{
    return Action(id, -1, type, QByteArray(target), Monitor::ContentType::None);
}

// Runs the event loop (the network client lives on this thread) until the condition holds.
bool settle(const std::function<bool()>& condition, int timeout_ms = 15000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// What a server was asked, for failure messages.
std::string paths(const httptest::Server& server)
{
    std::string out = "\nrequests:";
    for (const httptest::Request& r : server.requests())
        out += ' ' + r.method.toStdString() + ' ' + r.path.toStdString();
    return out;
}

class MonitorActions : public DbFixture
{
protected:
    static inline std::unique_ptr<QTemporaryDir> s_certs;
    static inline std::unique_ptr<httptest::TestCa> s_ca;
    static inline httptest::TlsFiles s_issued;
    static inline httptest::TlsFiles s_self_signed;

    std::unique_ptr<Monitor::Db> store;
    std::unique_ptr<Monitor::ActionHandler> handler_;
    Monitor::Request req = request(42);
    orrery::data::monitor::Event ev;
    Monitor::EventIds ids;

    static void SetUpTestSuite()
    {
        s_certs = std::make_unique<QTemporaryDir>();
        s_ca = std::make_unique<httptest::TestCa>(s_certs->path());
        s_issued = s_ca->issue(QStringLiteral("server"));
        s_self_signed = s_ca->self_signed(QStringLiteral("self"));
    }

    static void TearDownTestSuite()
    {
        s_ca.reset();
        s_certs.reset();
    }

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(s_ca->ok() && !s_issued.key.isEmpty() && !s_self_signed.key.isEmpty()) << "openssl failed";
        ASSERT_TRUE(Monitor::DbSchema::init(handler)) << log.all();
        store = std::make_unique<Monitor::Db>(&args);
        ASSERT_TRUE(store->init(handler));
        // A '+' and the other reserved characters of a form in the event's name.
        ev = slow_request(42, QStringLiteral("C++ & Co = 100% slow?"), {2, 500000000});
        ASSERT_TRUE(store->store_request(req));
        ids = store->store_event(req, ev, 1);
        ASSERT_TRUE(ids.stored());
        start_handler();
    }

    void TearDown() override
    {
        if (handler_)
            handler_->finalize();
        handler_.reset();
        if (store)
            store->finalize();
        store.reset();
        DbFixture::TearDown();
    }

    void start_handler()
    {
        if (handler_)
            handler_->finalize();
        handler_ = std::make_unique<Monitor::ActionHandler>(&args, nullptr);
        ASSERT_TRUE(handler_->init(handler)) << log.all();
    }

    bool run(const QList<Action>& actions)
    {
        return handler_->monitor_event(actions, req, ev, 1, ids.event_id, ids.issue_id);
    }

    QByteArray payload() const { return Monitor::ActionHandler::monitor_event_json(req, ev, 1, ids.event_id, ids.issue_id); }

    QList<QStringList> action_rows() { return rows(QStringLiteral("SELECT url, email, status FROM {prefix}_actions ORDER BY id")); }

    bool wait_for_log(const std::string& text, int timeout_ms = 15000)
    {
        return settle([&] { return log.contains(text); }, timeout_ms);
    }
};

TEST_P(MonitorActions, PostsOneBodyAsJsonAndAsAFormAndRecordsTheStatuses)
{
    httptest::Server server;
    ASSERT_NE(server.port(), 0);
    server.route(QStringLiteral("/json"), Response{200, "accepted", {}, Response::Answer});
    server.route(QStringLiteral("/form"), Response{500, "boom", {}, Response::Answer});
    server.route(QStringLiteral("/none"), Response{204, {}, {}, Response::Answer});

    EXPECT_TRUE(run({url_action(1, server.url("/json")), url_action(2, server.url("/form?x=1"), Form),
                     url_action(3, server.url("/none"))}));
    ASSERT_TRUE(server.wait_for_requests(3));
    ASSERT_TRUE(settle([&] { return action_rows().value(1).value(2) == "500"; })) << log.all();
    ASSERT_TRUE(wait_for_log("Executing URL action"));

    const httptest::Request json = server.requests(QStringLiteral("/json")).value(0);
    EXPECT_EQ(json.method, "POST");
    EXPECT_EQ(json.header("User-Agent"), "Orrery");
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_EQ(json.body, payload());
    EXPECT_EQ(json.body.toStdString(),
              "{\"duration_sec\":2.5,\"event_id\":" + std::to_string(ids.event_id) + ",\"issue_id\":" +
                  std::to_string(ids.issue_id) +
                  R"(,"name":"C++ & Co = 100% slow?","request":{"node_name":"web-1","php_version":"8.2.7","pid":4242,)"
                  R"("url":"/shop/cart.php?id=1"},"request_id":42,"severity":"critical","time_sec":0,)"
                  R"("type":"request-slow-exec"})");

    // Both actions carry the one payload; the form keeps every byte of it through a form decoder.
    const httptest::Request form = server.requests(QStringLiteral("/form")).value(0);
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form.header("User-Agent"), "Orrery");
    EXPECT_TRUE(form.body.startsWith("EVENT_ID=" + QByteArray::number(ids.event_id) + "&EVENT_DATA=")) << form.body.toStdString();
    const auto items = form.form();
    EXPECT_EQ(items.value(QStringLiteral("EVENT_ID")), QByteArray::number(ids.event_id));
    EXPECT_EQ(items.value(QStringLiteral("EVENT_DATA")), json.body);
    EXPECT_FALSE(form.body.contains('+')) << form.body.toStdString();

    // 200 and 500 with a body are recorded; a 204 without one leaves the status NULL.
    ASSERT_TRUE(settle([&] { return action_rows().value(0).value(2) == "200"; }));
    EXPECT_EQ(action_rows(), (QList<QStringList>{{server.url("/json"), "NULL", "200"},
                                                 {server.url("/form?x=1"), "NULL", "500"},
                                                 {server.url("/none"), "NULL", "NULL"}}));
    EXPECT_TRUE(log.contains("URL action '" + server.url("/form?x=1").toStdString() + "' for event ID " +
                             std::to_string(ids.event_id) + " ended with status 500"));
}

TEST_P(MonitorActions, RefusedAndUnimplementedActionsGoOnWhileOtherTypesStopTheList)
{
    httptest::Server server;
    server.route(QStringLiteral("/hook"), Response{200, "ok", {}, Response::Answer});

    EXPECT_TRUE(run({url_action(1, QStringLiteral("ftp://127.0.0.1/upload")), other_action(2, Monitor::ActionType::Email),
                     url_action(3, server.url("/hook"))}));
    EXPECT_TRUE(log.contains("Failed to prepare monitoring event URL action: target must contain either 'http' or "
                             "'https' scheme"));
    EXPECT_TRUE(log.contains("Monitoring event action email is not implemented"));
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(settle([&] { return action_rows().value(0).value(2) == "200"; }));
    EXPECT_EQ(action_rows().size(), 1); // neither the refused URL nor the e-mail got a row

    // A code-trace action stops the list: the URL action after it never runs.
    log.clear();
    EXPECT_FALSE(run({other_action(1, Monitor::ActionType::CodeTrace, ""), url_action(2, server.url("/hook"))}));
    EXPECT_TRUE(log.contains("Invalid event action type 2"));
    EXPECT_EQ(action_rows().size(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_P(MonitorActions, RowsAndLogLinesShowTheTargetWithoutItsUserInformation)
{
    httptest::Server server;
    server.route(QStringLiteral("/hook"), Response{200, "ok", {}, Response::Answer});
    const QString target = QStringLiteral("http://ops:s3cret@127.0.0.1:%1/hook?k=1").arg(server.port());
    EXPECT_TRUE(run({url_action(1, target)}));
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(settle([&] { return action_rows().value(0).value(2) == "200"; }));
    EXPECT_EQ(action_rows().value(0).value(0), server.url("/hook?k=1"));
    EXPECT_TRUE(log.contains("Executing URL action '" + server.url("/hook?k=1").toStdString() + "'")) << log.all();
    EXPECT_FALSE(log.contains("s3cret")) << log.all();
    EXPECT_FALSE(log.contains("ops@")) << log.all();
}

TEST_P(MonitorActions, AHungTargetTimesOut)
{
    args.url_action_timeout = 1;
    start_handler();
    httptest::Server server;
    server.route(QStringLiteral("/hang"), Response{200, {}, {}, Response::Hang});
    EXPECT_TRUE(run({url_action(1, server.url("/hang"))}));
    ASSERT_TRUE(wait_for_log("no answer within 1 seconds", 10000)) << log.all();
    EXPECT_TRUE(log.contains("Error when executing the URL action '" + server.url("/hang").toStdString() +
                             "' : no answer within 1 seconds"));
    EXPECT_EQ(action_rows().value(0).value(2), "NULL");
}

TEST_P(MonitorActions, CertificatesAreVerifiedAndAPrivateCaCanBeTrusted)
{
    httptest::Server issued(s_issued);
    httptest::Server self_signed(s_self_signed);
    ASSERT_NE(issued.port(), 0);
    for (httptest::Server* s : {&issued, &self_signed})
        s->route(QStringLiteral("/hook"), Response{200, "ok", {}, Response::Answer});

    // Without the CA neither certificate is trusted, a self-signed one included.
    EXPECT_TRUE(run({url_action(1, issued.url("/hook")), url_action(2, self_signed.url("/hook"))}));
    ASSERT_TRUE(settle([&] { return log.count("Error when executing the URL action 'https://127.0.0.1:") == 2; })) << log.all();
    EXPECT_TRUE(log.contains("SSL error when executing the URL action '" + self_signed.url("/hook").toStdString() + "' : "));
    EXPECT_TRUE(issued.requests().isEmpty());
    EXPECT_TRUE(self_signed.requests().isEmpty());

    // With the CA bundle the issued certificate passes; the self-signed one still fails.
    args.url_action_ca_file = s_ca->ca_file();
    start_handler();
    log.clear();
    EXPECT_TRUE(run({url_action(3, issued.url("/hook")), url_action(4, self_signed.url("/hook"))}));
    ASSERT_TRUE(issued.wait_for_requests(1));
    ASSERT_TRUE(settle([&] { return action_rows().value(2).value(2) == "200"; })) << log.all();
    ASSERT_TRUE(wait_for_log("Error when executing the URL action '" + self_signed.url("/hook").toStdString()));
    EXPECT_TRUE(self_signed.requests().isEmpty());

    // A bundle without certificates stops the start.
    args.url_action_ca_file = s_issued.key;
    Monitor::ActionHandler broken(&args, nullptr);
    EXPECT_FALSE(broken.init(handler));
    EXPECT_TRUE(log.contains("No CA certificate for URL actions in"));
}

TEST_P(MonitorActions, RedirectsStayOnHttpNeverGetLessSafeAndEndAfterFive)
{
    args.url_action_ca_file = s_ca->ca_file();
    start_handler();
    httptest::Server plain;
    httptest::Server secure(s_issued);
    plain.route(QStringLiteral("/final"), Response{200, "ok", {}, Response::Answer});
    secure.route(QStringLiteral("/final"), Response{200, "ok", {}, Response::Answer});
    for (int i = 1; i <= 6; ++i)
        plain.route(QStringLiteral("/hop%1").arg(i),
                    Response::redirect(302, i == 6 ? QStringLiteral("/final") : QStringLiteral("/hop%1").arg(i + 1)));
    secure.route(QStringLiteral("/down"), Response::redirect(302, plain.url("/final")));
    secure.route(QStringLiteral("/up"), Response::redirect(307, secure.url("/final")));
    plain.route(QStringLiteral("/ftp"), Response::redirect(302, QStringLiteral("ftp://127.0.0.1/final")));

    // Five redirects are followed, a sixth is not.
    EXPECT_TRUE(run({url_action(1, plain.url("/hop2"))}));
    ASSERT_TRUE(plain.wait_for_requests(1, 15000, QStringLiteral("/final"))) << log.all() << paths(plain);
    EXPECT_TRUE(run({url_action(2, plain.url("/hop1"))}));
    ASSERT_TRUE(wait_for_log("Error when executing the URL action '" + plain.url("/hop1").toStdString())) << log.all();
    EXPECT_EQ(plain.requests(QStringLiteral("/final")).size(), 1);

    // https to http is refused, https to https followed, http to ftp refused.
    log.clear();
    EXPECT_TRUE(run({url_action(3, secure.url("/down")), url_action(4, secure.url("/up")), url_action(5, plain.url("/ftp"))}));
    ASSERT_TRUE(secure.wait_for_requests(1, 15000, QStringLiteral("/final")));
    ASSERT_TRUE(settle([&] { return log.count("Error when executing the URL action") == 2; })) << log.all();
    EXPECT_TRUE(log.contains("Error when executing the URL action '" + secure.url("/down").toStdString() + "' : "));
    EXPECT_TRUE(log.contains("Error when executing the URL action '" + plain.url("/ftp").toStdString() + "' : "));
    EXPECT_EQ(plain.requests(QStringLiteral("/final")).size(), 1);
}

TEST_P(MonitorActions, AnEndlessAnswerIsCutOff)
{
    httptest::Server server;
    server.route(QStringLiteral("/huge"), Response{200, {}, {}, Response::Endless});
    EXPECT_TRUE(run({url_action(1, server.url("/huge"))}));
    // The reply is aborted on our side (Qt may take a while to drop the connection itself).
    ASSERT_TRUE(wait_for_log("Error when executing the URL action '" + server.url("/huge").toStdString() +
                             "' : the answer exceeds 1048576 bytes"))
        << log.all();
    EXPECT_EQ(action_rows().value(0).value(2), "200");
}

INSTANTIATE_TEST_SUITE_P(Engines, MonitorActions, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
