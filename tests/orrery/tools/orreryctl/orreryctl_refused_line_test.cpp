// A command line that the tool refuses anywhere runs nothing of it: the commands that write a file,
// followed or preceded by a word refused at any level, against the fake daemon. The file stays as
// it was (a new one is not made, an old one keeps its bytes) and the daemon is not even reached.

#include "ctl_runner.h"
#include "jq_test_support.h"

#include <QFile>

#include <sys/stat.h>

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

class RefusedLine : public FakeDaemonTest
{
protected:
    void SetUp() override
    {
        FakeDaemonTest::SetUp();
        // Whatever is asked has an answer: a run that got as far as the daemon would write its file.
        fake->answer("jq.export_queues", Reply::with_result(json(R"({"metadata":{"version":"1.0"},"queues":[]})")));
        fake->answer("jq.export_queue", Reply::with_result(json(R"({"metadata":{"version":"1.0"},"queue":{}})")));
        fake->answer("conf.get", Reply::with_result(json(R"([{"ns":"x","key":"y","value":["a"]}])")));
        fake->answer_any(Reply::with_result(QJsonValue(true)));
    }

    QString file(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
};

} // namespace

TEST_F(RefusedLine, AWordRefusedAnywhereLeavesTheFileAndTheDaemonAlone)
{
    const struct {
        QStringList args; // FILE stands for the file
        const char* refusal;  // all that is written, on either stream
    } cases[] = {
        // The issue's line: the queue word after the flags is read as the next subcommand.
        {{"jobqueue", "queue", "export", "-f", "FILE", "q3"}, "\nInvalid subcommand 'q3' for command 'queue'\n"},
        {{"jobqueue", "queue", "export", "night", "-y", "-f", "FILE", "--", "bogus"},
         "\nInvalid subcommand 'bogus' for command 'queue'\n"},
        {{"jobqueue", "queue", "export", "-f", "FILE", "--", "--", "bogus"}, "\nInvalid command 'bogus' for module 'jobqueue'\n"},
        // A later command's own flag.
        {{"jobqueue", "queue", "export", "-f", "FILE", "--", "list", "-x"}, "\nInvalid flag '-x' for the subcommand 'list'\n"},
        // Another module after the export.
        {{"fleet", "ini", "export", "-f", "FILE", "--", "--", "--", "nomodule"}, "Invalid MODULE 'nomodule'\n"},
        {{"fleet", "ini", "export", "-f", "FILE", "extra"}, "\nInvalid subcommand 'extra' for command 'ini'\n"},
        {{"monitoring", "rules", "export", "-f", "FILE", "extra"}, "\nInvalid subcommand 'extra' for command 'rules'\n"},
        // A change the daemon would make counts as much as a file.
        {{"jobqueue", "job", "remove", "5", "-y", "--", "export", "-f", "FILE"},
         "\nInvalid subcommand 'export' for command 'job'\n"},
    };
    const QString target = file("export.json");
    for (const auto& c : cases) {
        QStringList args = c.args;
        args.replaceInStrings(QStringLiteral("FILE"), target);
        const std::string label = args.join(' ').toStdString();
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(label + (existing ? " (over an existing file)" : " (a new file)"));
            QFile::remove(target);
            if (existing) {
                QFile f(target);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("the older export\n");
            }
            const int connections = fake->connections();
            fake->clear_log();
            CtlOptions options;
            options.input = "y\ny\n";
            const CtlRun r = FakeOrreryd::run_ctl(fake->config_path(), args, options);
            EXPECT_EQ(r.status, 1);
            // The refusal alone: no question about the file, no line of an earlier command.
            EXPECT_EQ(r.out + r.err, c.refusal);
            EXPECT_EQ(read(target), existing ? QByteArray("the older export\n") : QByteArray("(missing)"));
            EXPECT_EQ(fake->connections(), connections) << "the daemon was reached";
            EXPECT_EQ(fake->log(), QByteArray());
        }
    }
    // The same lines without the refused word do write.
    QFile::remove(target);
    const CtlRun r = FakeOrreryd::run_ctl(fake->config_path(), {"jobqueue", "queue", "export", "-f", target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read(target), QByteArray("(missing)"));
}
