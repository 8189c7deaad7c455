// The jobqueue module of the real binary against the real orreryd with the job queue: queues
// listed, printed, suspended and activated as the daemon keeps them, and the time zones that the
// daemon accepts.

#include "ctl_runner.h"
#include "real_orreryd.h"

#include "../../ext/ox_sock/json_line_client.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using FakeOrreryd::CtlRun;

namespace {

class JqDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        daemon = std::make_unique<FakeOrreryd::RealDaemon>(m_dir.path());
        ASSERT_TRUE(daemon->startReady()) << daemon->output().toStdString();
        const passwd* self = ::getpwuid(::getuid());
        ASSERT_NE(self, nullptr);
        ASSERT_TRUE(client.connect_local(daemon->socketPath(), self->pw_name));
    }

    CtlRun ctl(const QStringList& args)
    {
        return FakeOrreryd::run_ctl(daemon->configPath(), QStringList{QStringLiteral("jobqueue")} + args);
    }

    QJsonValue result(const QString& method, const QJsonObject& params = {})
    {
        const QJsonObject reply = client.call(method, params);
        EXPECT_TRUE(reply.contains(QStringLiteral("result"))) << QJsonDocument(reply).toJson().toStdString();
        return reply.value(QStringLiteral("result"));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FakeOrreryd::RealDaemon> daemon;
    TransportTest::JsonLineClient client;
};

} // namespace

TEST_F(JqDaemon, QueuesListedPrintedSuspendedAndActivated)
{
    CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    ASSERT_EQ(r.status, 0) << r.err << daemon->output().toStdString();
    EXPECT_TRUE(r.out.starts_with("\nQUEUES:\n        ID  D  name                              status      jobs\n")) << r.out;
    EXPECT_NE(r.out.find("  *  __default__                       running   "), std::string::npos) << r.out;

    const QJsonObject queue{{"name", "nightly"}, {"priority", "high"},
                            {"job_defaults", QJsonObject{{"type", "cli"}, {"timeout", 600}}}};
    const qint64 id = qint64(result(QStringLiteral("jq.add_queue"), queue).toDouble());
    ASSERT_GT(id, 0);
    const std::string row = QStringLiteral("%1     nightly                           running        0\n").arg(id, 10).toStdString();
    r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("nightly")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("\nQUEUE:\n" + row + "\nDETAILS:\n")) << r.out;
    for (const char* line : {"\tname:\t\t'nightly'\n", "\tpriority:\thigh\n", "\tstatus:\t\trunning\n", "\tjobs:\t\t0\n",
                             "\nJOB DEFAULTS:\n\ttype:\t\tcli\n", "\ttimeout:\t600 sec\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("http method"), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("nightly")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nQueue with the name 'nightly' suspended.\n")) << r.out;
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended"), QJsonObject{{"queue", QJsonObject{{"id", id}}}}), QJsonValue(true));
    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("id:%1").arg(id)});
    EXPECT_NE(r.out.find("\tstatus:\t\tsuspended\n"), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("activate"), QString::number(id)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, QStringLiteral("\nQueue with the ID %1 activated.\n").arg(id).toStdString());
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended"), QJsonObject{{"queue", QJsonObject{{"id", id}}}}), QJsonValue(false));

    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("-a"), QStringLiteral("--"),
             QStringLiteral("list")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nAll queues suspended.\n\nQUEUES:\n"), std::string::npos) << r.out;
    EXPECT_EQ(result(QStringLiteral("jq.are_queues_suspended")), QJsonValue(true));
    r = ctl({QStringLiteral("queue"), QStringLiteral("resume"), QStringLiteral("--all-queues")});
    EXPECT_EQ(r.out, "\nAll queues activated.\n");
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended")), QJsonValue(false));

    // The daemon's refusal as it wrote it.
    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("nosuch")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nNo queue with the name 'nosuch'\n");
}

TEST_F(JqDaemon, TimezonesAreTheDaemons)
{
    const QJsonArray ids = result(QStringLiteral("jq.info"), QJsonObject{{"sections", QJsonArray{"enums"}}})
                               .toObject()
                               .value("enums")
                               .toObject()
                               .value("timezones")
                               .toArray();
    ASSERT_FALSE(ids.isEmpty());
    std::string expected;
    for (const QJsonValue& id : ids)
        expected += id.toString().toStdString() + "\n";
    const CtlRun r = ctl({QStringLiteral("timezones")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.out.starts_with("UTC\n"));
}
