// The HTTP runner against a real local HTTP server: methods, content types, headers, query and
// body as they arrive; 2xx completes; server errors, refusals, redirects and hangs end with the
// statuses, reasons and kept output of their tables.

#include "http_test_server.h"
#include "jq_engine_support.h"

#include <ox_jq_http_runner.h>

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

using namespace jqtest;
using JQ::Job::Status;

namespace {

class JqHttpRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_app();
        // After the application: the server's socket needs its event dispatcher.
        server = std::make_unique<HttpTestServer>();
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
        job->timeout = 30;
        job->persist_output = JQ::PersistOutput::Yes;
        job->max_output_size = 0;
        job->status = Status::Scheduled;
        return job;
    }

    JQ::Task run(JQ::JobDef job)
    {
        JQ::HttpRunner runner(&args);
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

    JQ::Args args;
    std::unique_ptr<HttpTestServer> server;
};

TEST_F(JqHttpRunner, RequestsArriveWithTheirHeadersQueryAndBody)
{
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
        job->env_vars = {{"Authorization", "Bearer s3cret"}, {"X-Custom", "v"}};
        const qsizetype before = server->requests().size();
        const JQ::Task task = run(job);
        EXPECT_EQ(task->status, Status::Completed) << output(task).toStdString();
        ASSERT_EQ(server->requests().size(), before + 1);
        const HttpTestServer::Request r = server->requests().last();
        EXPECT_EQ(r.method, c.verb);
        // Appended behind the target's own query: two question marks.
        EXPECT_EQ(r.target, "/hook?a=1?b=x%20y");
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
        EXPECT_FALSE(job->env.value_or("").contains("s3cret"));
        EXPECT_TRUE(output(task).startsWith("HTTP/1.1 200 Reason\r\n")) << output(task).toStdString();
        EXPECT_TRUE(output(task).endsWith("\r\n\r\nok"));
    }
}

TEST_F(JqHttpRunner, JobHeadersWinOverTheDefaults)
{
    JQ::JobDef job = make_job(server->url("/h"), JQ::HttpMethod::Post);
    job->http_raw_body = QStringLiteral("raw");
    job->env_vars = {{"Content-Type", "text/plain"}, {"X-Vorn-Task-ID", "mine"}, {"accept", "a/b"}};
    run(job);
    const HttpTestServer::Request r = server->requests().last();
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("X-Vorn-Task-ID"), "mine");
    EXPECT_EQ(r.body, "raw");
    // Names compare exactly: "accept" does not keep the default "Accept" out of the map.
    EXPECT_TRUE(job->env_vars.contains("Accept"));
    EXPECT_TRUE(job->env_vars.contains("accept"));
}

TEST_F(JqHttpRunner, FailuresEndWithTheirStatusReasonAndOutput)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();
    struct Case {
        QString url;
        Status status;
        QString reason;
        QString output; // contained
    };
    const Case cases[] = {
        {server->url("/status/204"), Status::Completed, QString(), "HTTP/1.1 204 Reason\r\n"},
        {server->url("/status/500"), Status::FailedWorkerError, "", "Error 401: "},
        {server->url("/status/404"), Status::FailedNoWorker, "", "body 404"},
        {server->url("/status/300"), Status::FailedWorkerError, "HTTP 300", "HTTP/1.1 300 Reason"},
        {refused, Status::FailedNoWorker, "Connection refused", "Error 1: Connection refused"},
        {server->url("/redirect/ok"), Status::Completed, QString(), "\r\n\r\nok"},
        {server->url("/redirect-to/ftp%3A%2F%2F127.0.0.1%2Fx"), Status::FailedNoWorker, "", "Error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const JQ::Task task = run(make_job(c.url));
        EXPECT_EQ(task->status, c.status) << output(task).toStdString();
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(task->job_copy->error.value_or(""), c.reason);
        }
        EXPECT_TRUE(output(task).contains(c.output)) << output(task).toStdString();
    }
}

TEST_F(JqHttpRunner, TheTimeoutAbortsAHungRequest)
{
    JQ::JobDef job = make_job(server->url("/hang"));
    job->timeout = 1;
    const JQ::Task task = run(job);
    EXPECT_EQ(task->status, Status::Timeout);
    EXPECT_EQ(task->job_copy->error.value_or(""), "Job execution timeout after 1 seconds");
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
}

// A self-signed certificate for 127.0.0.1 made by openssl now, and its key.
std::pair<QByteArray, QByteArray> make_certificate(const QString& dir)
{
    QStringList args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/key.pem", "-out",
                        dir + "/cert.pem"};
    args << "-days" << "2";
    QProcess openssl;
    openssl.start("openssl", args);
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return {};
    QFile cert(dir + "/cert.pem");
    QFile key(dir + "/key.pem");
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return {};
    return {cert.readAll(), key.readAll()};
}

// An untrusted certificate fails the request while the job checks certificates; the same server
// answers a job that does not check them, and never sends it down to plain HTTP.
TEST_F(JqHttpRunner, HttpsChecksTheServerCertificateUnlessTheJobSaysNo)
{
    {
        QTemporaryDir dir;
        const auto [cert, key] = make_certificate(dir.path());
        if (cert.isEmpty())
            GTEST_SKIP() << "openssl cannot make a certificate here";
        HttpTestServer tls(cert, key);
        JQ::JobDef checked = make_job(tls.url("/status/200"));
        const JQ::Task failed = run(checked);
        EXPECT_NE(failed->status, Status::Completed) << output(failed).toStdString();
        EXPECT_TRUE(tls.requests().isEmpty());
        JQ::JobDef unchecked = make_job(tls.url("/status/200"));
        unchecked->validate_ssl = false;
        const JQ::Task done = run(unchecked);
        EXPECT_EQ(done->status, Status::Completed) << output(done).toStdString();
        EXPECT_TRUE(output(done).contains("body 200"));
        // No redirect from https down to http.
        JQ::JobDef down = make_job(tls.url("/redirect-to/" + QUrl::toPercentEncoding(server->url("/x"))));
        down->validate_ssl = false;
        const JQ::Task refused = run(down);
        EXPECT_NE(refused->status, Status::Completed);
        EXPECT_TRUE(server->requests().isEmpty());
    }
}

} // namespace
