// Every numeric directive of the daemon and its plug-ins, as the real orreryd reads it (-C, which
// reads and prints the configuration): a sign, blanks inside the value, a leading zero, an empty
// value, a number past the range or past 32 bits and a suffix each stop it with the value as written
// and the directive's range; blanks around the value are the line's layout and are taken.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <limits>
#include <memory>
#include <vector>

namespace {

QString buildDir()
{
    const QString env = qEnvironmentVariable("ORRERY_BUILD_DIR");
    return env.isEmpty() ? QStringLiteral(ORRERY_TEST_BUILD_DIR) : env;
}

constexpr qint64 k_int_min = std::numeric_limits<int>::min();
constexpr qint64 k_int_max = std::numeric_limits<int>::max();

struct Directive {
    const char* plugin; // nullptr: the daemon's own
    const char* key;
    qint64 low;
    qint64 high;
    // A duration: a number of seconds, or one with a unit; its range as the message writes it.
    const char* duration_range = nullptr;
    // Directives the plug-in needs beside it to read this one.
    const char* needs = nullptr;
    // Read only when the start opens the databases (-I), not by -C: taken, it leaves the start to
    // fail further on (no server answers), so only its refusal's text tells.
    bool at_start = false;
};

// Every numeric directive, with the range it takes.
const Directive k_directives[] = {
    {nullptr, "log_verbosity_level", k_int_min, k_int_max},
    {nullptr, "memory_soft_limit", 16, 1048576},
    {nullptr, "memory_hard_limit", 16, 1048576, nullptr, "memory_soft_limit=16"},
    {nullptr, "database.port", k_int_min, k_int_max, nullptr, "database.type=psql\norreryd.database.hostname=127.0.0.1\n"
     "orreryd.database.connect_options=connect_timeout=1", true},
    {"ox_sess", "session.timeout", 1, k_int_max},
    {"ox_sess", "session.max_failed_login_attempts", 3, 10},
    {"ox_oidc", "oidc.session_timeout", k_int_min, k_int_max},
    {"ox_sock", "socket.max_anonymous_per_address", 1, k_int_max, nullptr, "socket.listen="},
    {"ox_sock", "socket.max_unsent_size", 1, 4096, nullptr, "socket.listen="},
    {"ox_ws", "websocket.max_anonymous_per_address", 1, k_int_max},
    {"ox_ws", "websocket.max_unsent_size", 1, 4096},
    {"ox_zmq", "php_request_idle_timeout", 1, 86400, "1s to 1d"},
    {"kite_db", "kite_db.cleanup_frequency", k_int_min, k_int_max},
    {"kite_db", "kite_db.history_time", k_int_min, k_int_max},
    {"kite_db", "kite_db.history_requests", k_int_min, k_int_max},
    {"kite_db", "kite_db.max_request_data_size", 1, 1024},
    {"kite_db", "kite_db.max_pending_size", 1, 65536},
    {"ox_monitor", "monitor.cleanup_frequency", 0, k_int_max},
    {"ox_monitor", "monitor.history_time", 0, k_int_max},
    {"ox_monitor", "monitor.aggregate_ttl", 1, 3600},
    {"ox_monitor", "monitor.url_action_timeout", 1, 3600},
    {"ox_monitor", "monitor.max_pending_size", 1, 65536},
    {"ox_ct", "codetracing.cleanup_frequency", 0, k_int_max},
    {"ox_ct", "codetracing.history_time", 0, k_int_max},
    {"ox_ct", "codetracing.history_traces", 0, k_int_max},
    {"ox_ct", "codetracing.history_size", 0, k_int_max},
    {"ox_ct", "codetracing.max_open_dumps", 1, 100000},
    {"ox_ct", "codetracing.max_open_dumps_per_node", 1, 100000},
    {"ox_ct", "codetracing.max_open_dumps_per_address", 1, 100000},
    {"ox_ct", "codetracing.max_open_dumps_per_connection", 1, 100000},
    {"ox_ct", "codetracing.max_dump_size", 1, 2047},
    {"ox_ct", "codetracing.max_pending_size", 1, 65536},
    {"ox_ct", "codetracing.dump_idle_timeout", 1, 86400},
    {"ox_ct", "codetracing.dump_life_timeout", 1, 86400},
    {"ox_jq", "jobqueue.max_queues", 1, k_int_max},
    {"ox_jq", "jobqueue.cleanup_frequency", 0, k_int_max},
    {"ox_jq", "jobqueue.history_time", -1, k_int_max},
    {"ox_jq", "jobqueue.history_time_failed", -1, k_int_max},
    {"ox_jq", "jobqueue.allowed_exec_delay", 0, k_int_max},
    {"ox_jq", "jobqueue.job_timeout", 1, 2147483},
    {"ox_jq", "jobqueue.job_retry_count", 0, k_int_max},
    {"ox_jq", "jobqueue.job_retry_delay", 0, 2147483},
    {"ox_jq", "jobqueue.job_retry_delay_cap", 1, 2147483},
    {"ox_jq", "jobqueue.max_job_output_size", 0, k_int_max / 1024},
};

struct Case {
    Case(const Directive* d, const QString& value, bool isTaken, const QString& quoted)
        : directive(d), line(value), taken(isTaken), written(quoted)
    {
    }

    const Directive* directive;
    QString line;    // as the configuration file holds it, after the '='
    bool taken;
    QString written; // the value the message quotes
    QString config;
    std::unique_ptr<QProcess> process;
};

QString refusal(const Directive& d, const QString& written)
{
    if (d.duration_range)
        return QStringLiteral("Invalid value '%1' for the directive '%2': a duration from %3 is expected")
            .arg(written, QLatin1String(d.key), QLatin1String(d.duration_range));
    return QStringLiteral("Invalid value '%1' for the directive '%2': an integer from %3 to %4 is expected")
        .arg(written, QLatin1String(d.key))
        .arg(d.low)
        .arg(d.high);
}

// The cases of one directive around a value it takes.
std::vector<Case> cases_of(const Directive& d)
{
    const qint64 ok = d.low <= 5 && 5 <= d.high ? 5 : d.low;
    const QString n = QString::number(ok);
    std::vector<Case> cases;
    auto refused = [&](const QString& line, const QString& written) { cases.emplace_back(&d, line, false, written); };
    auto taken = [&](const QString& line) { cases.emplace_back(&d, line, true, QString()); };
    taken(n);
    taken(QStringLiteral("  %1  ").arg(n));
    refused(QStringLiteral("+") + n, QStringLiteral("+") + n);
    refused(QStringLiteral("\" %1\"").arg(n), QStringLiteral(" %1").arg(n));
    refused(QStringLiteral("0") + n, QStringLiteral("0") + n);
    refused(QString(), QString());
    refused(QStringLiteral("2147483648"), QStringLiteral("2147483648"));
    refused(n + QStringLiteral("x"), n + QStringLiteral("x"));
    if (d.duration_range) {
        taken(n + QStringLiteral("s"));
        refused(QStringLiteral("0"), QStringLiteral("0"));
        refused(QStringLiteral("86401"), QStringLiteral("86401"));
        refused(QStringLiteral("05s"), QStringLiteral("05s"));
    } else {
        refused(n + QStringLiteral("s"), n + QStringLiteral("s"));
        if (d.high < k_int_max)
            refused(QString::number(d.high + 1), QString::number(d.high + 1));
    }
    return cases;
}

void start(Case& c, int index, const QTemporaryDir& dir)
{
    const Directive& d = *c.directive;
    QStringList lines{QStringLiteral("orreryd.cache_dir=%1").arg(dir.filePath(QStringLiteral("cache"))),
                      QStringLiteral("orreryd.tmp_dir=%1").arg(dir.path()),
                      QStringLiteral("orreryd.database.path=%1").arg(dir.filePath(QStringLiteral("db")))};
    if (d.plugin)
        lines << QStringLiteral("orreryd.extension=%1/lib/orrery/extensions/%2.so").arg(buildDir(), QLatin1String(d.plugin));
    if (d.needs)
        lines << QStringLiteral("orreryd.") + QLatin1String(d.needs);
    lines << QStringLiteral("orreryd.%1=%2").arg(QLatin1String(d.key), c.line);
    c.config = dir.filePath(QStringLiteral("case%1.ini").arg(index));
    QFile file(c.config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    file.close();
    c.process = std::make_unique<QProcess>();
    c.process->start(buildDir() + QStringLiteral("/bin/orreryd"),
                     {d.at_start ? QStringLiteral("-I") : QStringLiteral("-C"), QStringLiteral("-c"), c.config});
}

TEST(Directives, EveryNumericDirectiveTakesDigitsOnlyAndTellsItsRange)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<Case> all;
    for (const Directive& d : k_directives)
        for (Case& c : cases_of(d))
            all.push_back(std::move(c));
    // A few at a time: each is a whole daemon loading its plug-in.
    constexpr size_t k_parallel = 6;
    for (size_t first = 0; first < all.size(); first += k_parallel) {
        const size_t end = std::min(all.size(), first + k_parallel);
        for (size_t i = first; i < end; ++i)
            start(all[i], int(i), dir);
        for (size_t i = first; i < end; ++i) {
            Case& c = all[i];
            const std::string label = std::string(c.directive->key) + "=" + c.line.toStdString();
            ASSERT_TRUE(c.process->waitForFinished(60000)) << label;
            const QString out = QString::fromUtf8(c.process->readAllStandardOutput());
            const QString err = QString::fromUtf8(c.process->readAllStandardError());
            if (c.directive->at_start) {
                EXPECT_EQ((out + err).contains(QLatin1String("Invalid value")), !c.taken) << label << "\n" << err.toStdString();
                if (!c.taken) {
                    EXPECT_EQ(c.process->exitCode(), 1) << label;
                    EXPECT_TRUE((out + err).contains(refusal(*c.directive, c.written))) << label << "\n" << err.toStdString();
                }
            } else if (c.taken) {
                EXPECT_EQ(c.process->exitCode(), 0) << label << "\n" << err.toStdString();
                EXPECT_FALSE(err.contains(QLatin1String("Invalid value"))) << label << "\n" << err.toStdString();
            } else {
                EXPECT_EQ(c.process->exitCode(), 1) << label;
                EXPECT_EQ(out, QString()) << label;
                const QString expected = refusal(*c.directive, c.written);
                EXPECT_TRUE(err.contains(expected)) << label << "\nexpected: " << expected.toStdString() << "\ngot: "
                                                    << err.toStdString();
            }
        }
    }
}

} // namespace
