// The HTTP runner against a real local HTTP and HTTPS server: methods, content types, headers,
// query and body as they arrive; 2xx completes; server errors, refusals, redirects, hangs and TLS
// failures end with the statuses, reasons and kept output of their tables after the retries.

#include "jq_engine_support.h"

#include <http_test_server.h>
#include <ox_jq_http_runner.h>
#include <test_ca.h>

#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

using namespace jqtest;
using JQ::Job::Status;
using httptest::Response;

namespace {

const Response Ok{200, "ok", {}, Response::Answer};

class JqHttpRunner : public ::testing::Test
{
protected:
    static inline std::unique_ptr<QTemporaryDir> s_certs;
    static inline std::unique_ptr<httptest::TestCa> s_ca;
    static inline httptest::TlsFiles s_issued;
    static inline httptest::TlsFiles s_self_signed;
    static inline httptest::TlsFiles s_expired;

    static void SetUpTestSuite()
    {
        s_certs = std::make_unique<QTemporaryDir>();
        s_ca = std::make_unique<httptest::TestCa>(s_certs->path());
        s_issued = s_ca->issue(QStringLiteral("server"));
        s_self_signed = s_ca->self_signed(QStringLiteral("self"));
        s_expired = s_ca->expired(QStringLiteral("expired"));
    }

    static void TearDownTestSuite()
    {
        s_ca.reset();
        s_certs.reset();
    }

    void SetUp() override
    {
        ensure_app();
        server = std::make_unique<httptest::Server>();
        ASSERT_NE(server->port(), 0);
        args.max_job_output_size = 0;
    }

    JQ::JobDef make_job(const QString& url, JQ::HttpMethod method = JQ::HttpMethod::Get)
    {
        JQ::JobDef job = JQ::JobDef::create();
        job->id = 51;
        job->name = QStringLiteral("web");
        job->type = JQ::JobType::Http;
        job->target = url;
        job->http_method = method;
        job->max_retry_count = 0;
        job->retry_delay = 0;
        job->timeout = 30;
        job->persist_output = JQ::PersistOutput::Yes;
        job->max_output_size = 0;
        job->status = Status::Scheduled;
        return job;
    }

    // `check` false runs a job as stored before it was checked.
    JQ::Task run(JQ::JobDef job, bool check = true)
    {
        JQ::HttpRunner runner(&args);
        if (check)
            runner.validate(job);
        runner.prepare(job);
        JQ::Task task = JQ::Task::create(job);
        task->id = 88;
        bool ended = false;
        QObject::connect(&runner, &JQ::Runner::task_completed, [&](const JQ::Task&) { ended = true; });
        QObject::connect(&runner, &JQ::Runner::task_failed, [&](const JQ::Task&) { ended = true; });
        runner.exec(task);
        EXPECT_TRUE(wait_until([&] { return ended; }, 20000));
        return task;
    }

    static QString output(const JQ::Task& task) { return QString::fromUtf8(task->job_copy->output.value_or("")); }
    static QString reason(const JQ::Task& task) { return task->job_copy->error.value_or(QString()); }

    JQ::Args args;
    std::unique_ptr<httptest::Server> server;
};

TEST_F(JqHttpRunner, RequestsArriveWithTheirHeadersQueryAndBody)
{
    server->route("/hook", Ok);
    struct Case {
        JQ::HttpMethod method;
        JQ::HttpContentType type;
        QByteArray verb;
        QByteArray content_type;
        QByteArray body;
    };
    const Case cases[] = {
        {JQ::HttpMethod::Get, JQ::HttpContentType::Json, "GET", "application/json", ""},
        {JQ::HttpMethod::Post, JQ::HttpContentType::Json, "POST", "application/json", R"({"n":1,"s":"a b"})"},
        {JQ::HttpMethod::Put, JQ::HttpContentType::UrlEncoded, "PUT", "application/x-www-form-urlencoded", "n=1&s=a b"},
        {JQ::HttpMethod::Post, JQ::HttpContentType::VornServer, "POST", "application/x-www-form-urlencoded",
         R"({"n":1,"s":"a b"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb.toStdString());
        JQ::JobDef job = make_job(server->url("/hook?a=1"), c.method);
        job->http_content_type = c.type;
        if (c.method != JQ::HttpMethod::Get)
            job->body_vars = {{"n", 1}, {"s", "a b"}};
        job->arg_vars = {{"b", "x y"}};
        job->env_vars = {{"Authorization", "Bearer s3cret"}, {"X-Custom", "v"}, {"X-Passwd", "pa55wd"}};
        const qsizetype before = server->requests().size();
        const JQ::Task task = run(job);
        EXPECT_EQ(task->status, Status::Completed) << output(task).toStdString();
        ASSERT_EQ(server->requests().size(), before + 1);
        const httptest::Request r = server->requests().last();
        EXPECT_EQ(r.method, c.verb);
        // Appended behind the target's own query: two question marks.
        EXPECT_EQ(r.path, "/hook?a=1?b=x%20y");
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
        EXPECT_EQ(r.header("X-Custom"), "v");
        EXPECT_EQ(r.header("X-Vorn-Job-ID"), "51");
        EXPECT_EQ(r.header("X-Vorn-Task-ID"), "88");
        EXPECT_EQ(r.header("X-Vorn-Job-Timeout"), "30");
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_TRUE(r.header("User-Agent").startsWith("Orrery Job Queue/"));
        EXPECT_EQ(r.body, c.body);
        // Kept with the task: names, but no secret value.
        EXPECT_TRUE(job->env.value_or("").contains("Authorization: ***"));
        EXPECT_TRUE(job->env.value_or("").contains("X-Passwd: ***"));
        EXPECT_FALSE(job->env.value_or("").contains("s3cret") || job->env.value_or("").contains("pa55wd"));
        EXPECT_TRUE(output(task).startsWith("HTTP/1.1 200 OK\r\n")) << output(task).toStdString();
        EXPECT_TRUE(output(task).endsWith("\r\n\r\nok"));
    }
}

TEST_F(JqHttpRunner, JobHeadersWinOverTheDefaults)
{
    server->route("/h", Ok);
    JQ::JobDef job = make_job(server->url("/h"), JQ::HttpMethod::Post);
    job->http_raw_body = QStringLiteral("raw");
    const QVariantMap own = {{"Content-Type", "text/plain"}, {"X-Vorn-Task-ID", "mine"}, {"accept", "a/b"}};
    job->env_vars = own;
    run(job);
    const httptest::Request r = server->requests().last();
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("X-Vorn-Task-ID"), "mine");
    EXPECT_EQ(r.body, "raw");
    // A header of the job's own replaces a default whose name differs only in case.
    EXPECT_EQ(r.header("Accept"), "a/b");
    // The defaults are sent, never kept: the job and its task hold only the job's own headers.
    EXPECT_TRUE(r.header("User-Agent").startsWith("Orrery Job Queue/"));
    EXPECT_EQ(job->env_vars, own);
    EXPECT_EQ(job->env, QByteArray("Content-Type: text/plain\r\nX-Vorn-Task-ID: mine\r\naccept: a/b"));

    // A changed timeout goes out with the next request: nothing of the first one was kept.
    job->timeout = 45;
    run(job);
    EXPECT_EQ(server->requests().last().header("X-Vorn-Job-Timeout"), "45");
}

TEST_F(JqHttpRunner, FailuresEndWithTheirStatusReasonAndOutputAfterTheRetries)
{
    server->route("/ok", Ok);
    server->route("/empty", Response{204, {}, {}, Response::Answer});
    for (int code : {300, 404, 500, 503})
        server->route(QStringLiteral("/status/%1").arg(code), Response{code, "body " + QByteArray::number(code), {}, {}});
    server->route("/redirect", Response::redirect(301, server->url("/ok")));
    server->route("/ftp", Response::redirect(301, QStringLiteral("ftp://127.0.0.1/x")));
    // Slower than nothing, well inside the timeout: still an answer.
    server->route("/slow", Response{200, "late", {}, Response::Answer, 300});
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();
    struct Case {
        QString path; // on the server, or a whole URL
        int retries;
        Status status;
        QString reason; // exact; empty: any
        QString output; // contained
    };
    const Case cases[] = {
        {"/empty", 1, Status::Completed, QString(), "HTTP/1.1 204 No Content\r\n"},
        {"/status/500", 1, Status::FailedWorkerError, "", "Error 401: "},
        {"/status/503", 0, Status::FailedNoWorker, "", "body 503"},
        {"/status/404", 2, Status::FailedNoWorker, "", "body 404"},
        {"/status/300", 1, Status::FailedWorkerError, "HTTP 300", "HTTP/1.1 300 "},
        {refused, 1, Status::FailedNoWorker, "Connection refused", "Error 1: Connection refused"},
        {"/redirect", 0, Status::Completed, QString(), "\r\n\r\nok"},
        {"/ftp", 0, Status::FailedNoWorker, "", "Error "},
        {"/slow", 0, Status::Completed, QString(), "\r\n\r\nlate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const bool local = c.path.startsWith('/');
        JQ::JobDef job = make_job(local ? server->url(c.path) : c.path);
        job->max_retry_count = c.retries;
        const qsizetype before = server->requests(c.path).size();
        const JQ::Task task = run(job);
        EXPECT_EQ(task->status, c.status) << output(task).toStdString();
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(reason(task), c.reason);
        }
        EXPECT_TRUE(output(task).contains(c.output)) << output(task).toStdString();
        // A completed attempt is the last one; a failed one is tried again until the retries are spent.
        if (local) {
            EXPECT_EQ(server->requests(c.path).size() - before, c.status == Status::Completed ? 1 : c.retries + 1);
        }
        EXPECT_EQ(task->job_copy->retry_count, c.status == Status::Completed ? 0 : c.retries);
    }
}

TEST_F(JqHttpRunner, TheTimeoutAbortsAHungRequest)
{
    server->route("/hang", Response{200, {}, {}, Response::Hang});
    JQ::JobDef job = make_job(server->url("/hang"));
    job->timeout = 1;
    const JQ::Task task = run(job);
    EXPECT_EQ(task->status, Status::Timeout);
    EXPECT_EQ(reason(task), "Job execution timeout after 1 seconds");
}

TEST_F(JqHttpRunner, TargetsThatAreRefused)
{
    JQ::HttpRunner runner(&args);
    const auto refusal = [&](JQ::JobDef job) { return failure([&] { runner.validate(job); }); };
    EXPECT_EQ(refusal(make_job(QString())), "HTTP job MUST have a target url attribute");
    EXPECT_EQ(refusal(make_job("ftp://host/x")),
              "Invalid HTTP target url attribute 'ftp://host/x': scheme MUST be 'http' or 'https'");
    JQ::JobDef get = make_job(server->url("/x"));
    get->http_raw_body = QString();
    EXPECT_EQ(refusal(get), "HTTP GET cannot have body");
    JQ::JobDef both = make_job(server->url("/x"), JQ::HttpMethod::Post);
    both->http_raw_body = QStringLiteral("b");
    both->body_vars = {{"a", 1}};
    EXPECT_EQ(refusal(both), "Cannot have both raw body and body variables");
    // Qt's text quotes the URL: the refusal keeps the reason only.
    EXPECT_EQ(refusal(make_job("http://user:pw-s3cret@127.0.0.1:99999/x")),
              "Invalid HTTP target url attribute: Invalid port or port number out of range");
    JQ::JobDef split = make_job(server->url("/x"));
    split->env_vars = {{"X-Note", "a\r\nX-Injected: yes"}};
    EXPECT_EQ(refusal(split), "Invalid 'http_headers' element value 'X-Note'");
}

// A job stored before headers were checked fails its attempt without a byte on the wire.
TEST_F(JqHttpRunner, AStoredHeaderThatWouldSplitTheRequestIsNeverSent)
{
    server->route("/x", Ok);
    JQ::JobDef split = make_job(server->url("/x"));
    split->env_vars = {{"X-Note", "a\r\nX-Injected: yes"}};
    const JQ::Task task = run(split, false);
    EXPECT_EQ(task->status, Status::FailedNoWorker);
    EXPECT_EQ(reason(task), "Invalid 'http_headers' element value 'X-Note'");
    EXPECT_TRUE(server->received().isEmpty());
}

// Adds a CA to the process's default trust store, the one the runner uses, while it lives.
class TrustedCa
{
public:
    explicit TrustedCa(const QString& ca_file) : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration config = m_saved;
        m_ok = config.addCaCertificates(ca_file);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    ~TrustedCa() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
    bool ok() const { return m_ok; }

private:
    QSslConfiguration m_saved;
    bool m_ok = false;
};

// Certificates are checked against the default trust store: a CA added there is trusted, a
// self-signed certificate only passes when the job does not check certificates, and an expired
// one never does. A refused handshake keeps the certificate errors, then the reply's error, and
// the server sees no request.
TEST_F(JqHttpRunner, HttpsTrustsTheDefaultStoreAndRefusesBadCertificates)
{
    ASSERT_TRUE(s_ca->ok() && !s_issued.key.isEmpty() && !s_self_signed.key.isEmpty() && !s_expired.key.isEmpty())
        << "openssl failed";
    httptest::Server issued(s_issued);
    httptest::Server self_signed(s_self_signed);
    httptest::Server expired(s_expired);
    for (httptest::Server* s : {&issued, &self_signed, &expired})
        s->route("/hook", Ok);
    const QString handshake = QStringLiteral("Error %1: ").arg(int(QNetworkReply::SslHandshakeFailedError));

    // Before the CA is trusted its certificate is not.
    const JQ::Task untrusted = run(make_job(issued.url("/hook")));
    EXPECT_EQ(untrusted->status, Status::FailedNoWorker) << output(untrusted).toStdString();
    EXPECT_TRUE(output(untrusted).contains(handshake)) << output(untrusted).toStdString();
    EXPECT_TRUE(issued.requests().isEmpty());

    TrustedCa trust(s_ca->ca_file());
    ASSERT_TRUE(trust.ok());
    struct Case {
        httptest::Server* server;
        bool validate;
        QString certificate_error; // the kept output starts with it; empty: completes
    };
    const Case cases[] = {
        {&issued, true, QString()},
        {&self_signed, true, "The certificate is self-signed, and untrusted\r\n"},
        {&self_signed, false, QString()},
        {&expired, true, "The certificate has expired\r\n"},
        {&expired, false, "The certificate has expired\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server->url("/hook").toStdString() + (c.validate ? " checked" : " unchecked"));
        const qsizetype before = c.server->requests().size();
        JQ::JobDef job = make_job(c.server->url("/hook"));
        job->validate_ssl = c.validate;
        job->max_retry_count = 1;
        const JQ::Task task = run(job);
        if (c.certificate_error.isEmpty()) {
            EXPECT_EQ(task->status, Status::Completed) << output(task).toStdString();
            EXPECT_TRUE(output(task).endsWith("\r\n\r\nok"));
            EXPECT_EQ(c.server->requests().size(), before + 1);
            continue;
        }
        EXPECT_EQ(task->status, Status::FailedNoWorker) << output(task).toStdString();
        EXPECT_TRUE(output(task).startsWith(c.certificate_error)) << output(task).toStdString();
        EXPECT_TRUE(output(task).contains(c.certificate_error + handshake)) << output(task).toStdString();
        EXPECT_FALSE(reason(task).isEmpty());
        EXPECT_TRUE(output(task).contains(reason(task)));
        EXPECT_EQ(task->job_copy->retry_count, 1);
        EXPECT_EQ(c.server->requests().size(), before);
    }

    // No redirect from https down to http, even with a trusted certificate.
    issued.route("/down", Response::redirect(301, server->url("/hook")));
    const JQ::Task down = run(make_job(issued.url("/down")));
    EXPECT_EQ(down->status, Status::FailedNoWorker) << output(down).toStdString();
    EXPECT_EQ(issued.requests("/down").size(), 1);
    EXPECT_TRUE(server->requests().isEmpty());
}

} // namespace
