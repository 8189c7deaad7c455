// The live views of the real orreryctl binary against the fake daemon: notifications pushed while
// the tool watches, then a real SIGINT. Fleet tables through a pipe and a terminal, the monitoring
// lines with their filters, repeats and colours, and the ends of a watch.

#include "../../../tools/test_time.h"
#include "ctl_runner.h"
#include "jq_test_support.h"

#include <chrono>
#include <functional>
#include <memory>

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// What the test does while the tool runs: each step waits until its condition holds on the output
// so far, then acts; once the last step has acted the tool gets SIGINT.
struct Step {
    // Gets all that the tool has printed so far, not just the newest part, so a condition on the
    // text stays true once it holds.
    std::function<bool(const CtlRun&)> when;
    // May be empty: such a step just waits for its output before the tool is interrupted.
    std::function<void()> then;
};

// Turns the steps into a watcher that run_ctl() calls repeatedly with the run so far. A false
// result lets the tool go on; true, once all steps are done, asks for the SIGINT.
FakeOrreryd::CtlWatcher script(std::vector<Step> steps)
{
    // The position lives behind a shared pointer because a lambda that is not mutable cannot
    // change its captured values, and because copies of the watcher must share one position.
    auto next = std::make_shared<size_t>(0);
    return [steps = std::move(steps), next](const CtlRun& run) {
        // A loop, so that steps whose conditions already hold are done in the same call. The size
        // is compared first, which keeps the index within the list.
        while (*next < steps.size() && steps[*next].when(run)) {
            if (steps[*next].then)
                steps[*next].then();
            ++*next;
        }
        return *next == steps.size();
    };
}

// Counts matches that do not overlap: "aa" is found once in "aaa", as the search goes on behind
// each match. The part must not be empty, or the position would not advance and the loop would not
// end.
int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// The output holds the text at least `times` times.
std::function<bool(const CtlRun&)> printed(const std::string& text, int times = 1)
{
    // Captures copies, since the function is called long after printed() has returned. "At least"
    // rather than "exactly" keeps the step from hanging when more output arrives between two
    // calls.
    return [text, times](const CtlRun& run) { return count_of(run.out, text) >= times; };
}

// Fixture for the live views. All four subscription calls are answered with "OK" unless a test
// replaces the reply. ctl() takes a watcher that acts while the tool runs, and push() makes the
// actions that send notifications through `fake`.
class WatchBinary : public FakeDaemonTest
{
protected:
    void SetUp() override
    {
        FakeDaemonTest::SetUp();
        for (const char* method : {"fleet.subscribe", "fleet.unsubscribe", "mon.subscribe", "mon.unsubscribe"})
            fake->answer(QLatin1String(method), Reply::with_result(QStringLiteral("OK")));
    }

    CtlRun ctl(const QStringList& args, const FakeOrreryd::CtlWatcher& watcher = {}, const CtlOptions& options = {})
    {
        CtlOptions o = options;
        // Set over whatever the options say: a watch has no end of its own, so a step whose output
        // does not come must not hold up the tests for ever.
        o.timeout_ms = 20000;
        return FakeOrreryd::run_ctl(fake->config_path(), args, o, watcher);
    }

    // Sends nothing yet, but returns the action for a step. The events are copied into it; `fake`
    // is looked up through `this` when the action runs. A notification that could not be delivered
    // fails the test.
    std::function<void()> push(const QList<QJsonObject>& events)
    {
        return [this, events] {
            for (const QJsonObject& e : events)
                EXPECT_TRUE(fake->notify(e));
        };
    }
};

// A status change names the node and its new status, nothing else; the other columns of the row
// have to come from what the tool already knows.
QJsonObject node_status(const char* name, const char* status)
{
    return FakeOrreryd::event(QStringLiteral("fleet.node_status"), QJsonObject{{"name", name}, {"status", status}});
}

// Listed against the display order, so that the tables prove the sorting. The first node lacks a
// node_name, host_name and os, which gives blank cells.
const char* const NODES = R"([
    {"name":"b/php-8.3/cli","status":"active","php_version":"8.3.0","sapi":"cli","orrery_version":"1.4.0"},
    {"name":"Zeta/php-8.2/fpm","node_name":"Z","status":"idle","php_version":"8.2.1","sapi":"fpm-fcgi",
     "orrery_version":"1.4.0","host_name":"h","os":"Linux"}])";

// Rows by node id, upper case first.
const char* const T1 = "NODE-ID           NAME  STATUS  PHP    SAPI      ORRERY  HOST  OS   \n"
                       "Zeta/php-8.2/fpm  Z     idle    8.2.1  fpm-fcgi  1.4.0   h     Linux\n"
                       "b/php-8.3/cli           active  8.3.0  cli       1.4.0              \n";
// After b/php-8.3/cli turned idle: one cell differs from T1.
const char* const T2 = "NODE-ID           NAME  STATUS  PHP    SAPI      ORRERY  HOST  OS   \n"
                       "Zeta/php-8.2/fpm  Z     idle    8.2.1  fpm-fcgi  1.4.0   h     Linux\n"
                       "b/php-8.3/cli           idle    8.3.0  cli       1.4.0              \n";
// With the long node added, the NODE-ID and PHP columns widen to their longest cell in all rows.
// Members missing from the node stay blank.
const char* const T3 =
    "NODE-ID                               NAME  STATUS  PHP             SAPI      ORRERY  HOST  OS   \n"
    "Zeta/php-8.2/fpm                      Z     idle    8.2.1           fpm-fcgi  1.4.0   h     Linux\n"
    "a-very-long-node-id/php-8.4/fpm-fcgi        active  8.4.0-dev-long                               \n"
    "b/php-8.3/cli                               idle    8.3.0           cli       1.4.0              \n";
// A node_state replaces the whole node.
const char* const T6 = "NODE-ID           NAME  STATUS  PHP    SAPI  ORRERY  HOST  OS\n"
                       "Zeta/php-8.2/fpm        active                               \n"
                       "b/php-8.3/cli           idle    8.3.0  cli   1.4.0           \n";

} // namespace

TEST_F(WatchBinary, FleetTablesThroughAPipe)
{
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(json(NODES)));
    // A notification that comes before the unsubscribe reply is no reply.
    fake->answer(QStringLiteral("fleet.unsubscribe"),
                 Reply::with_result(QStringLiteral("OK")).event_before(node_status("b/php-8.3/cli", "active")));
    // Longer in two columns than the other nodes, to make the table widen and, once it is gone,
    // shrink again. The "reason" has no column and does not appear.
    const QJsonObject long_node{{"name", "a-very-long-node-id/php-8.4/fpm-fcgi"},
                                {"status", "active"},
                                {"php_version", "8.4.0-dev-long"},
                                {"reason", "login"}};
    // The header holds "NODE-ID" once, so the nth occurrence means the nth table. The steps give
    // T1, then T2 for the idle status, T3 for the long node, T2 when that node expires, T2 once
    // more for the unknown expired node, and T6 for the replaced one. In the second step the
    // events that must not paint go ahead of the long node: if one of them painted, an extra table
    // would stand before T3.
    const CtlRun r = ctl(
        {"fleet", "watch"},
        script({
            {printed("NODE-ID"), push({node_status("b/php-8.3/cli", "idle")})},
            // None of these paints: an unknown node's status, nameless or param-less states, other
            // names and namespaces, a reply.
            {printed("NODE-ID", 2),
             push({node_status("zz", "idle"), FakeOrreryd::event(QStringLiteral("fleet.node_state"), QJsonObject{{"status", "idle"}}),
                   QJsonObject{{"event", "fleet.node_state"}},
                   FakeOrreryd::event(QStringLiteral("Fleet.node_state"), QJsonObject{{"name", "x"}}),
                   FakeOrreryd::event(QStringLiteral("mon.issue"), QJsonObject{{"name", "x"}}), QJsonObject{{"id", 9}, {"result", "OK"}},
                   FakeOrreryd::event(QStringLiteral("fleet.node_state"), long_node)})},
            {printed("NODE-ID", 3), push({node_status("a-very-long-node-id/php-8.4/fpm-fcgi", "expired")})},
            // "expired" paints even for a node that is not shown.
            {printed("NODE-ID", 4), push({node_status("nobody", "expired")})},
            {printed("NODE-ID", 5),
             push({FakeOrreryd::event(QStringLiteral("fleet.node_state"), QJsonObject{{"name", "Zeta/php-8.2/fpm"}, {"status", "active"}})})},
            {printed("NODE-ID", 6), {}},
        }));
    EXPECT_EQ(r.status, 0) << r.err;
    // On a pipe a blank line separates the tables, and the last line feed comes when the watch
    // ends. The status event sent ahead of the unsubscribe reply adds no seventh table.
    EXPECT_EQ(r.out, std::string(T1) + "\n" + T2 + "\n" + T3 + "\n" + T2 + "\n" + T2 + "\n" + T6 + "\n");
    // The nodes are fetched first, then the subscription is made, and an interrupted watch takes
    // it back before it exits.
    EXPECT_EQ(fake->methods(), (QStringList{"fleet.get_nodes", "fleet.subscribe", "fleet.unsubscribe"}));
}

TEST_F(WatchBinary, FleetPaintsClearTheTerminal)
{
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(json(NODES)));
    CtlOptions terminal;
    // Output on a terminal, with room for the whole width of the table.
    terminal.columns = 120;
    const CtlRun r = ctl({"fleet", "watch"},
                         script({{printed("NODE-ID"), push({node_status("b/php-8.3/cli", "idle")})}, {printed("NODE-ID", 2), {}}}),
                         terminal);
    EXPECT_EQ(r.status, 0) << r.err;
    // The two sequences move the cursor to the top left corner and erase the screen. They stand
    // before each paint, the first included, and take the place of the blank line used on a pipe.
    EXPECT_EQ(r.out, std::string("\x1b[H\x1b[2J") + T1 + "\x1b[H\x1b[2J" + T2 + "\n");
}

TEST_F(WatchBinary, ArgumentsAndFailuresBeforeWatching)
{
    struct Case {
        QStringList args;
        const char* err;
    };
    // After another option -h is no request for help but an invalid option. A word that starts
    // with a dash is not taken as the value of --name, so "--name -x" fails just like a "--name"
    // at the end of the line.
    const Case cases[] = {
        {{"fleet", "watch", "-x"}, "\nInvalid option '-x' for command 'watch'\n"},
        {{"monitoring", "watch", "-c", "-h"}, "\nInvalid option '-h' for the command 'watch'\n"},
        {{"monitoring", "watch", "--name", "-x"}, "\nOption '--name' requires a value\n"},
        {{"monitoring", "watch", "--name"}, "\nOption '--name' requires a value\n"},
    };
    for (const Case& c : cases) {
        // No watcher here: these runs must end by themselves.
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    const CtlRun r = ctl({"monitoring", "watch", "--name", "Error|(Memory"});
    EXPECT_EQ(r.status, 1);
    // The text after the colon is the explanation of the pattern's fault and is not pinned down.
    EXPECT_TRUE(r.err.starts_with("\nInvalid regular expression 'Error|(Memory': ")) << r.err;
    // Counted from the start of the test, so the pattern is compiled, and the options are checked,
    // before the tool connects.
    EXPECT_EQ(fake->connections(), 0);

    // A failed subscription ends the watch before anything is printed.
    fake->answer(QStringLiteral("mon.subscribe"), Reply::error(QStringLiteral("Not authorized")));
    const CtlRun refused = ctl({"monitoring", "watch"});
    EXPECT_EQ(refused.status, 1);
    // Even the "Watching for" banner has to wait for the reply to the subscription.
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Error: Not authorized"), std::string::npos) << refused.err;
}

namespace {

// The default time, 1700000000 seconds, is 2023-11-14 22:13:20 in UTC, the moment written out in
// mon_line(). The two have to be changed together.
QJsonObject issue(qint64 id, const char* severity, const char* name, int count = 1, qint64 time = 1700000000)
{
    return FakeOrreryd::event(QStringLiteral("mon.issue"),
                              QJsonObject{{"issue_id", id}, {"time_sec", time}, {"count", count}, {"severity", severity}, {"name", name}});
}

// The ID heading ends at column 10, where the right-aligned numbers end as well.
const char* const MON_HEADER = "Watching for monitoring events. Cancel with Ctrl-C.\n\n"
                               "        ID  Time                  Severity  Name\n";

std::string mon_line(qint64 id, const char* severity, const char* name)
{
    // Fits issues with the default time only. The id is right-aligned to 10 places and the
    // severity padded to 8: id 7 gets nine spaces before it, and "notice" two after it, then the
    // two that separate the columns.
    return fmt::format("{:>10}  2023-11-14 22:13:20Z  {:8}  {}\n", id, severity, name);
}

} // namespace

TEST_F(WatchBinary, MonitoringFilters)
{
    // The last line shows that everything before it was handled.
    const CtlRun r = ctl({"monitoring", "watch", "--name", "Error|Memory", "-c", "-w", "-c", "-u"},
                         script({{printed(MON_HEADER),
                                  push({issue(1, "critical", "PHP Error"), issue(2, "notice", "PHP Error"),
                                        issue(3, "warning", "Memory Usage"), issue(4, "warning", "php error"),
                                        issue(5, "CRITICAL", "Out of Memory"), issue(6, "bogus", "PHP Error"),
                                        issue(7, "", "PHP Error"), issue(8, "warning", "Slow Request"),
                                        issue(99, "warning", "Last Error")})},
                                 {printed("Last Error"), {}}}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The filters -c and -w add up, and giving -c twice changes nothing. Issue 2 falls to the
    // severity filter, 4 to the pattern, which heeds case, and 8 to the pattern as well. Issue 5
    // passes because severities are compared without regard to case, and it is printed as it was
    // sent.
    EXPECT_EQ(r.out, MON_HEADER + mon_line(1, "critical", "PHP Error") + mon_line(3, "warning", "Memory Usage") +
                         mon_line(5, "CRITICAL", "Out of Memory") + mon_line(99, "warning", "Last Error") + "\n");
    // An unknown or empty severity is reported on the error stream and its issue skipped, but the
    // watch goes on: issue 99 came later and was printed.
    EXPECT_NE(r.err.find("Invalid severity value 'bogus'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid severity value ''"), std::string::npos) << r.err;

    // No filter: every severity; an empty pattern matches every name; missing members read as 0.
    const CtlRun all = ctl({"monitoring", "watch", "--name=", "--utc"},
                           script({{printed(MON_HEADER),
                                    push({issue(2, "notice", "a"),
                                          FakeOrreryd::event(QStringLiteral("mon.issue"), QJsonObject{{"severity", "notice"}}),
                                          issue(99, "warning", "Last")})},
                                   {printed("Last"), {}}}));
    // The middle line is the issue that had a severity only: id 0, time 0 as the start of 1970,
    // and an empty name after the padding.
    EXPECT_EQ(all.out, MON_HEADER + mon_line(2, "notice", "a") + "         0  1970-01-01 00:00:00Z  notice    \n" +
                           mon_line(99, "warning", "Last") + "\n");
}

TEST_F(WatchBinary, MonitoringRepeatsAndEviction)
{
    // An issue prints again only when its count changed.
    QList<QJsonObject> repeats{issue(7, "notice", "r", 3), issue(7, "notice", "r", 3), issue(7, "notice", "r", 4),
                               issue(7, "notice", "r", 3)};
    // 101 issues: the smallest id is forgotten, also when it is the one just added again.
    QList<QJsonObject> many;
    // From 1000 to 1100 inclusive makes 101 ids, one more than the tool remembers.
    for (int id = 1000; id <= 1100; ++id)
        many.append(issue(id, "notice", "m"));
    // By now 1000 has been forgotten and 1001 to 1100 are held. So 1000 prints again, but as the
    // smallest of 101 it is dropped at once and prints a further time; 1001 in between is still
    // known with the same count and stays silent. The 9999 marks the end.
    many += {issue(1000, "notice", "m"), issue(1001, "notice", "m"), issue(1000, "notice", "m"), issue(9999, "notice", "end")};

    // The "x" issue is sent after the third "r" line and awaited before the many, which keeps the
    // output of the two groups apart.
    const CtlRun r = ctl({"monitoring", "watch", "-u"},
                         script({{printed(MON_HEADER), push(repeats)},
                                 {printed("  r\n", 3), push({issue(1, "notice", "x")})},
                                 {printed("  x\n"), push(many)},
                                 {printed("  end\n"), {}}}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Counts 3, 3, 4, 3 give three lines: the second equals the one before it, while the return
    // from 4 to 3 is a change like any other.
    EXPECT_EQ(count_of(r.out, "         7  "), 3) << r.out;
    EXPECT_EQ(count_of(r.out, "      1000  "), 3) << r.out;
    EXPECT_EQ(count_of(r.out, "      1001  "), 1) << r.out;
    // 101 lines for the first round and two for the repeated 1000.
    EXPECT_EQ(count_of(r.out, "  m\n"), 103) << r.out;
}

TEST_F(WatchBinary, MonitoringColours)
{
    // Sends one issue of each severity under the given options; the four runs below differ in
    // nothing else.
    const auto run = [&](const CtlOptions& options) {
        return ctl({"monitoring", "watch", "-u"},
                   script({{printed("Severity  Name\n"),
                            push({issue(1, "critical", "c"), issue(2, "warning", "w"), issue(3, "notice", "n")})},
                           {printed("  n\n"), {}}}),
                   options);
    };
    // Also the expected text where colour is switched off on a terminal.
    const std::string plain = MON_HEADER + mon_line(1, "critical", "c") + mon_line(2, "warning", "w") + mon_line(3, "notice", "n") + "\n";
    // Banner and header never coloured; the line feed inside the colour.
    const std::string coloured = MON_HEADER + ("\x1b[38;2;255;000;000m" + mon_line(1, "critical", "c") + "\x1b[0m") +
                                 ("\x1b[38;2;255;255;000m" + mon_line(2, "warning", "w") + "\x1b[0m") + mon_line(3, "notice", "n") + "\n";

    CtlOptions pipe;
    // Both variables are left without a value, so that the environment in which the tests are
    // started does not decide the outcome.
    pipe.env = {{"NO_COLOR", std::nullopt}, {"FORCE_COLOR", std::nullopt}};
    EXPECT_EQ(run(pipe).out, plain);
    CtlOptions forced = pipe;
    // Forces colour although the output is a pipe.
    forced.env["FORCE_COLOR"] = "1";
    EXPECT_EQ(run(forced).out, coloured);
    CtlOptions terminal = pipe;
    // With neither variable set, a terminal alone is enough for colour.
    terminal.columns = 100;
    EXPECT_EQ(run(terminal).out, coloured);
    // NO_COLOR overrides the terminal.
    terminal.env["NO_COLOR"] = "1";
    EXPECT_EQ(run(terminal).out, plain);
}

TEST_F(WatchBinary, BrokenEventStreamsEndTheWatch)
{
    struct Case {
        QStringList args;
        QByteArray message;
        const char* err;
    };
    // A message has to be a JSON object, so "[1]" fails as "not json" does. For monitoring, a
    // reply where an event is due and a "mon.issue" without params end the watch too. The fleet
    // view is more lenient there: in the pipe test above it passes over both kinds.
    const Case cases[] = {
        {{"monitoring", "watch"}, "not json", "Failed to parse monitoring event from Orrery daemon"},
        {{"monitoring", "watch"}, "[1]", "Failed to parse monitoring event from Orrery daemon"},
        {{"monitoring", "watch"}, R"({"id":3,"result":"OK"})", "Missing 'event' in the monitoring event"},
        {{"monitoring", "watch"}, R"({"event":"mon.issue"})", "Missing 'params' in the monitoring event"},
        {{"fleet", "watch"}, "not json", "Failed to parse fleet event from Orrery daemon"},
    };
    // The fleet view asks for the nodes before it subscribes; an empty list gets it to the part
    // under test.
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(QJsonArray()));
    for (const Case& c : cases) {
        // The message follows the subscription's reply; other events before it are passed over.
        const QByteArray ok = R"({"id":1,"result":"OK"})";
        const QByteArray other = R"({"event":"mon.other","params":{}})";
        // The subscription is the last call before the watching starts, so the broken stream is
        // attached to the reply of that call.
        const QString method = c.args.first() == QLatin1String("fleet") ? QStringLiteral("fleet.subscribe") : QStringLiteral("mon.subscribe");
        // Reply, harmless event and broken message are sent as one piece, so the case does not
        // depend on timing, and the tool must keep what arrives behind the reply.
        fake->answer(method, Reply::raw_bytes(ok + "\n\n" + other + "\n\n" + c.message + "\n\n"));
        fake->clear_log();
        // Without a watcher no SIGINT is sent: the bad message itself must end the run.
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.message.toStdString();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // No unsubscription after a failure.
        EXPECT_FALSE(fake->methods().contains(QStringLiteral("mon.unsubscribe")));
        // Both methods are checked for both commands, which is simpler than picking one and just
        // as strict.
        EXPECT_FALSE(fake->methods().contains(QStringLiteral("fleet.unsubscribe")));
    }
}

TEST_F(WatchBinary, ClosedConnectionEndsTheWatch)
{
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(QJsonArray()));
    for (const QStringList& args : {QStringList{"fleet", "watch"}, QStringList{"monitoring", "watch"}}) {
        // Shared with the watcher, which fills in the moment of closing; the comparison after the
        // run reads it.
        auto closed_at = std::make_shared<std::chrono::steady_clock::time_point>();
        // The daemon goes away once the tool watches.
        const CtlRun r = ctl(args, [&, closed_at](const CtlRun& so_far) {
            // The watcher is called again after the daemon is gone, so `fake` has to be tested
            // first. The first line feed in the output shows that the tool has subscribed or at
            // least painted its first table.
            if (fake && so_far.out.find('\n') != std::string::npos) {
                fake.reset();
                *closed_at = std::chrono::steady_clock::now();
            }
            // Never asks for SIGINT, so the tool has to end because of the closed connection.
            return false;
        });
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Connection to the Orrery daemon closed"), std::string::npos) << r.err;
        // The tool must notice the closing by itself and soon: without this bound, a run that
        // ended only by the time limit of 20000 ms could look much the same.
        EXPECT_LT(ended - *closed_at, TestTime::scaled(std::chrono::milliseconds(1000)));
        // The fake daemon was destroyed in the run, so the next command needs a new one. Its
        // replies went with it, which is why the node list is set again.
        SetUp();
        fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(QJsonArray()));
    }
}
