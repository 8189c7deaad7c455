// docs/API.md against the code: every method of every namespace's table has its section with the
// right permission bit (and no section names a method that is gone), every namespace that the
// sample configuration's daemon registers has its chapter, the job-queue tables (task summary
// members, statuses and the history filter's names) are what the job queue shows and selects, and
// the worked sessions of the document run as written against the real orreryd started the way
// scripts/run.sh starts it.

#include "../orrery/ext/ox_sock/json_line_client.h"
#include "../orrery/ext/ox_zmq/daemon_harness.h"
#include "../tools/sample_daemon.h"

#include <kite_db_session.h>
#include <kite_mq_queue.h>
#include <ox_ct_session.h>
#include <ox_conf_session.h>
#include <ox_jq_db.h>
#include <ox_jq_session.h>
#include <ox_jq_task_data.h>
#include <ox_monitor_session.h>
#include <ox_oidc_session.h>
#include <ox_sess_manager.h>
#include <ox_zmq_session.h>
#include <rpcwire_message.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <CronSchedule.h>
#include <gtest/gtest.h>
#include <jq_status.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using TransportTest::JsonLineClient;

QString source_dir()
{
    return qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR));
}

QString api_document()
{
    QFile file(source_dir() + QStringLiteral("/docs/API.md"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The text of each "#### `ns.method`" section, by its name.
QHash<QString, QString> method_sections(const QString& doc)
{
    QHash<QString, QString> sections;
    static const QRegularExpression heading(QStringLiteral("^#### `([a-z0-9_]+\\.[A-Za-z0-9_]+)`$"),
                                            QRegularExpression::MultilineOption);
    auto it = heading.globalMatch(doc);
    QList<QRegularExpressionMatch> matches;
    while (it.hasNext())
        matches << it.next();
    for (qsizetype i = 0; i < matches.size(); ++i) {
        const qsizetype end = i + 1 < matches.size() ? matches[i + 1].capturedStart() : doc.size();
        sections.insert(matches[i].captured(1), doc.mid(matches[i].capturedEnd(), end - matches[i].capturedEnd()));
    }
    return sections;
}

bool has_namespace_chapter(const QString& doc, const QString& ns)
{
    return doc.contains(QStringLiteral("\n### `%1`\n").arg(ns));
}

const char* bit_text(unsigned bit)
{
    switch (bit) {
    case 0: return "none";
    case 1: return "execute (1)";
    case 2: return "write (2)";
    case 4: return "read (4)";
    }
    return "?";
}

struct Namespace {
    const char* name;
    VornPHPX::NamespaceMethods methods;
};

TEST(ApiDocument, EveryMethodOfEveryNamespaceHasItsSectionAndBit)
{
    const QString doc = api_document();
    ASSERT_FALSE(doc.isEmpty()) << "docs/API.md not found under " << source_dir().toStdString();
    // A namespace that lands adds its table here and its chapter to the document.
    const Namespace namespaces[] = {
        {"session", Session::Manager::session_methods()}, {"fleet", ZMQ::Session::methods()},
        {"conf", Conf::Session::methods()},                {"mon", Monitor::Session::methods()},
        {"jq", JQ::Session::methods()},                    {"kiteh", KiteDB::Session::methods()},
        {"kite", KiteMQ::Queue::methods()},                {"ct", CT::Session::methods()},
        {"oauth2", OIDC::Session::methods()},
    };
    QHash<QString, QString> sections = method_sections(doc);
    for (const Namespace& ns : namespaces) {
        EXPECT_TRUE(has_namespace_chapter(doc, QLatin1String(ns.name))) << "no chapter \"### `" << ns.name << "`\"";
        ASSERT_FALSE(ns.methods.empty()) << ns.name;
        for (const VornPHPX::NamespaceMethod& method : ns.methods) {
            const QString name = QStringLiteral("%1.%2").arg(QLatin1String(ns.name), QLatin1String(method.name));
            if (!sections.contains(name)) {
                ADD_FAILURE() << "docs/API.md has no section \"#### `" << name.toStdString() << "`\"";
                continue;
            }
            const QString permission = QStringLiteral("- Permission: %1").arg(QLatin1String(bit_text(method.bit)));
            EXPECT_TRUE(sections.value(name).contains(permission))
                << name.toStdString() << " needs \"" << permission.toStdString() << "\"";
            sections.remove(name);
        }
    }
    // What is left documents a method that no table has (renamed or gone).
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        ADD_FAILURE() << "docs/API.md documents " << it.key().toStdString() << ", which no namespace has";
}

// Every notification example (a "<!-- notification -->" block) is the message that the daemon's
// notification builder makes of its event and parameters, and each namespace that sends
// notifications shows one.
TEST(ApiDocument, NotificationExamplesAreWhatTheDaemonSends)
{
    const QString doc = api_document();
    ASSERT_FALSE(doc.isEmpty());
    static const QRegularExpression block(QStringLiteral("<!-- notification -->\\n```json\\n(.*?)\\n```"),
                                          QRegularExpression::DotMatchesEverythingOption);
    QSet<QString> namespaces;
    auto it = block.globalMatch(doc);
    while (it.hasNext()) {
        const QString text = it.next().captured(1);
        QJsonParseError error;
        const QJsonDocument example = QJsonDocument::fromJson(text.toUtf8(), &error);
        ASSERT_TRUE(example.isObject()) << error.errorString().toStdString() << ": " << text.toStdString();
        const QJsonObject object = example.object();
        const QString event = object.value(QStringLiteral("event")).toString();
        const std::unique_ptr<QJsonObject> built =
            RpcWire::createNotification(event, object.value(QStringLiteral("params")));
        EXPECT_EQ(*built, object) << "the daemon sends " << QJsonDocument(*built).toJson(QJsonDocument::Compact).toStdString()
                                  << "\n   the document shows " << text.toStdString();
        EXPECT_TRUE(object.value(QStringLiteral("params")).isObject()) << text.toStdString();
        EXPECT_FALSE(object.contains(QStringLiteral("id")));
        namespaces.insert(event.section(QLatin1Char('.'), 0, 0));
    }
    EXPECT_EQ(namespaces, (QSet<QString>{QStringLiteral("fleet"), QStringLiteral("mon"), QStringLiteral("jq"),
                                         QStringLiteral("kite"), QStringLiteral("ct")}));
}

// --- The job queue's tables -----------------------------------------------------------------

// The cells of the rows of the table that follows the marker (its header and rule left out), each
// cell trimmed and without backticks.
QList<QStringList> table_after(const QString& doc, const QString& marker)
{
    QList<QStringList> rows;
    const qsizetype at = doc.indexOf(marker);
    if (at < 0)
        return rows;
    int row = 0;
    for (const QString& line : doc.mid(at + marker.size()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char('|'))) {
            if (row > 0)
                break;
            continue;
        }
        if (++row <= 2)
            continue;
        QStringList cells = line.split(QLatin1Char('|'));
        cells = cells.mid(1, cells.size() - 2);
        for (QString& cell : cells)
            cell = cell.remove(QLatin1Char('`')).trimmed();
        rows << cells;
    }
    return rows;
}

QSet<QString> members(const QJsonObject& object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

// The members that the document lists for jq.get_job_history's tasks are those of the task summary:
// the ones marked "always" on a task with nothing optional, all of them on a task with everything.
TEST(ApiDocument, JobHistoryMembersAreThoseOfTheTaskSummary)
{
    const QList<QStringList> rows = table_after(api_document(), QStringLiteral("<!-- jq task summary -->"));
    ASSERT_FALSE(rows.isEmpty()) << "no table after <!-- jq task summary -->";
    QSet<QString> documented;
    QSet<QString> always;
    for (const QStringList& row : rows) {
        ASSERT_EQ(row.size(), 2) << row.join(QLatin1Char('|')).toStdString();
        documented << row[0];
        if (row[1].startsWith(QLatin1String("always")))
            always << row[0];
    }

    JQ::JobDef job = JQ::JobDef::create();
    job->type = JQ::JobType::Http;
    job->target = QStringLiteral("http://127.0.0.1/hook");
    const JQ::Task task = JQ::Task::create(job);
    EXPECT_EQ(members(JQ::Session::task_to_json(task, JQ::Session::Summary)), always);

    task->flags = JQ::TaskFlagRunNow;
    const JQ::JobDef& run = task->job_copy;
    run->name = QStringLiteral("ping");
    run->cron_schedule = CronSchedule("*/5 * * * *", true);
    run->retry_count = 1;
    run->start_time = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    run->completion_time = QDateTime::fromSecsSinceEpoch(1'700'000'001, Qt::UTC);
    EXPECT_EQ(members(JQ::Session::task_to_json(task, JQ::Session::Summary)), documented);
}

// The status table names every job and task status in order, and its last column gives each name
// of jq.get_job_history's status filter exactly the statuses that the filter selects.
TEST(ApiDocument, StatusTableNamesEveryStatusAndTheHistoryFilterOfEach)
{
    const QList<QStringList> rows = table_after(api_document(), QStringLiteral("<!-- jq statuses -->"));
    ASSERT_FALSE(rows.isEmpty()) << "no table after <!-- jq statuses -->";
    QStringList documented;
    QHash<QString, QSet<QString>> by_filter;
    for (const QStringList& row : rows) {
        ASSERT_EQ(row.size(), 3) << row.join(QLatin1Char('|')).toStdString();
        documented << row[0];
        if (!row[2].isEmpty())
            by_filter[row[2]] << row[0];
    }
    QStringList statuses;
    for (int s = JQ::Job::Created; s <= JQ::Job::Unknown; ++s)
        statuses << QLatin1String(JQ::status_name(JQ::Job::Status(s)));
    EXPECT_EQ(documented, statuses);

    // The names that the filter takes (the jq handler's words for these outcomes).
    const std::pair<const char*, JQ::HistoryOutcome> filters[] = {{"succeeded", JQ::HistoryOutcome::Succeeded},
                                                                  {"failed", JQ::HistoryOutcome::Failed},
                                                                  {"deleted", JQ::HistoryOutcome::Deleted},
                                                                  {"unknown", JQ::HistoryOutcome::Unknown}};
    EXPECT_EQ(by_filter.size(), std::size(filters));
    for (const auto& [name, outcome] : filters) {
        QSet<QString> selected;
        for (const JQ::Job::Status status : JQ::history_statuses(outcome))
            selected << QLatin1String(JQ::status_name(status));
        EXPECT_EQ(by_filter.value(QLatin1String(name)), selected) << name;
    }
}

// --- The worked sessions --------------------------------------------------------------------

struct Example {
    QString transport;
    QStringList lines;
};

// The blocks after "<!-- example: <transport> -->", in the document's order.
QList<Example> examples(const QString& doc)
{
    QList<Example> list;
    static const QRegularExpression block(QStringLiteral("<!-- example: ([a-z]+) -->\\n```text\\n(.*?)\\n```"),
                                          QRegularExpression::DotMatchesEverythingOption);
    auto it = block.globalMatch(doc);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        list << Example{m.captured(1), m.captured(2).split(QLatin1Char('\n'))};
    }
    return list;
}

const QString k_any = QStringLiteral("…");

// Whether the value matches the expected one, where the string "…" stands for any value; objects
// need the same members.
bool matches(const QJsonValue& expected, const QJsonValue& actual)
{
    if (expected.isString() && expected.toString() == k_any)
        return true;
    if (expected.isObject()) {
        if (!actual.isObject())
            return false;
        const QJsonObject e = expected.toObject();
        const QJsonObject a = actual.toObject();
        const QStringList e_keys = e.keys();
        const QStringList a_keys = a.keys();
        if (e_keys != a_keys) // both sorted
            return false;
        for (auto it = e.constBegin(); it != e.constEnd(); ++it)
            if (!matches(it.value(), a.value(it.key())))
                return false;
        return true;
    }
    if (expected.isArray()) {
        const QJsonArray e = expected.toArray();
        const QJsonArray a = actual.toArray();
        if (!actual.isArray() || e.size() != a.size())
            return false;
        for (qsizetype i = 0; i < e.size(); ++i)
            if (!matches(e[i], a[i]))
                return false;
        return true;
    }
    return expected == actual;
}

// A protocol line against its pattern, in which "…" stands for any text.
bool line_matches(const QString& pattern, const QString& line)
{
    QStringList parts;
    for (const QString& part : pattern.split(k_any))
        parts << QRegularExpression::escape(part);
    return QRegularExpression(QStringLiteral("\\A") + parts.join(QStringLiteral(".*")) + QStringLiteral("\\z"))
        .match(line)
        .hasMatch();
}

QJsonValue parse(const QByteArray& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

std::string account_name()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

QString token_of(const Example& example)
{
    for (const QString& line : example.lines) {
        const QJsonObject request = parse(line.mid(2).toUtf8()).toObject();
        if (request.value(QStringLiteral("method")).toString() == QLatin1String("session.create"))
            return request.value(QStringLiteral("params")).toObject().value(QStringLiteral("token")).toString();
    }
    return {};
}

class SampleDaemon : public ::testing::Test
{
protected:
    SampleConfigDaemon daemon;
    quint16 tcp = 0;
    quint16 ws = 0;
    QString doc;

    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "api_doc_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        doc = api_document();
        ASSERT_FALSE(doc.isEmpty());
    }

    QString path(const char* name) const { return daemon.path(name); }
    QString log() const { return daemon.log(); }

    // The daemon on the sample configuration; the default user's password on its first start.
    void start(const QString& password)
    {
        ASSERT_TRUE(daemon.start(password, source_dir()));
        tcp = daemon.tcp;
        ws = daemon.ws;
    }

    // Runs one worked session; the account that the document names after IDENT becomes ours.
    void run(const Example& example)
    {
        JsonLineClient client;
        if (example.transport == QLatin1String("tcp"))
            ASSERT_TRUE(client.connect_tcp(tcp));
        else
            ASSERT_TRUE(client.open_local(path("orreryd.sock")));
        QString documented_account;
        for (const QString& line : example.lines)
            if (line.startsWith(QLatin1String("> IDENT ")))
                documented_account = line.mid(8);
        const QString account = QString::fromStdString(account_name());
        for (QString line : example.lines) {
            if (!documented_account.isEmpty())
                line.replace(documented_account, account);
            const QString text = line.mid(2);
            const bool json = text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('['));
            if (line.startsWith(QLatin1String("> "))) {
                client.write(text.toUtf8() + (json ? "\n\n" : "\n"));
            } else if (line.startsWith(QLatin1String("< ")) && json) {
                QByteArray answer;
                for (QByteArray l = client.line(); !l.isEmpty() && l != "\n"; l = client.line())
                    answer += l;
                EXPECT_TRUE(matches(parse(text.toUtf8()), parse(answer)))
                    << "expected " << text.toStdString() << "\n     got " << answer.toStdString();
            } else if (line.startsWith(QLatin1String("< "))) {
                const QString got = QString::fromUtf8(client.line()).trimmed();
                EXPECT_TRUE(line_matches(text, got)) << "expected " << text.toStdString() << "\n     got "
                                                     << got.toStdString();
            } else {
                ADD_FAILURE() << "a line of an example starts with neither '> ' nor '< ': " << line.toStdString();
            }
        }
    }
};

TEST_F(SampleDaemon, WorkedSessionsRunAsDocumentedAndEveryNamespaceHasItsChapter)
{
    const QList<Example> list = examples(doc);
    ASSERT_EQ(list.size(), 2) << "the TCP and the local-socket sessions";
    ASSERT_EQ(list[0].transport, QStringLiteral("tcp"));
    const QString password = token_of(list[0]);
    ASSERT_FALSE(password.isEmpty());
    start(password);
    // The TCP session first: it adds the first job of a new database.
    for (const Example& example : list)
        run(example);

    // The console names every listener.
    QFile output(path("console.txt"));
    ASSERT_TRUE(output.open(QIODevice::ReadOnly));
    const QString console = QString::fromUtf8(output.readAll());
    for (const QString& address : {QStringLiteral("tcp://127.0.0.1:%1").arg(tcp), QStringLiteral("ws://127.0.0.1:%1").arg(ws),
                                   QStringLiteral("local://") + path("orreryd.sock")})
        EXPECT_TRUE(console.contains(QStringLiteral("is listening on ") + address))
            << address.toStdString() << " not on the console:\n" << console.toStdString();

    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(path("orreryd.sock"), QByteArray::fromStdString(account_name())));
    const QJsonArray namespaces = local.call(QStringLiteral("session.namespaces")).value("result").toArray();
    EXPECT_GE(namespaces.size(), 9);
    for (const QJsonValue& entry : namespaces) {
        const QString ns = entry.toObject().value("namespace").toString();
        EXPECT_TRUE(has_namespace_chapter(doc, ns)) << "the daemon registers `" << ns.toStdString()
                                                    << "`, which docs/API.md has no chapter for";
    }
}

} // namespace
