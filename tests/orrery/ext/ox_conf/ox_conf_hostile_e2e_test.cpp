// The `conf` namespace against hostile names and secret values, end to end: the real orreryd with
// the sessions, the TCP transport and the configuration store; users seeded with single bits on
// "conf". Namespace, key and method names reach the log escaped, so that none forges a line, and
// the log tells a stored value's size, never the value (URL actions carry passwords).

#include "../ox_jq/jq_api_e2e_support.h"

using namespace jqtest;

namespace {

class ConfHostileE2E : public ApiDaemonFixture
{
};

// The log lines that begin with the text: a forged line would.
int lines_starting_with(const QString& log, const QString& text)
{
    int n = 0;
    for (const QString& line : log.split(QLatin1Char('\n')))
        n += line.startsWith(text) ? 1 : 0;
    return n;
}

TEST_P(ConfHostileE2E, NamesAreEscapedAndValuesStayOutOfTheLog)
{
    seed("confwriter", None);
    set_bits("confwriter", Write, "conf");
    seed("confreader", None);
    set_bits("confreader", Read, "conf");
    auto writer = user("confwriter");
    auto reader = user("confreader");

    const QString value = QStringLiteral(R"([{"type":"url","target":"https://hook:pw-s3cret@hooks.example/x"}])");
    const QJsonObject set = writer->call(
        "conf.set", QJsonObject{{"ns", "mon\nFORGED namespace line"}, {"key", "actions\r\nFORGED key line"}, {"value", value}});
    ASSERT_TRUE(set.value("result").isObject()) << shown(set);
    // Again: the update's line.
    ASSERT_TRUE(writer->call("conf.set", QJsonObject{{"ns", "mon\nFORGED namespace line"},
                                                     {"key", "actions\r\nFORGED key line"}, {"value", value}})
                    .value("result")
                    .isObject());
    EXPECT_EQ(error(reader->call("conf.set\nFORGED method line", QJsonObject{{"ns", "a"}})), "-32601 Method not found");
    EXPECT_EQ(error(reader->call("conf.set", QJsonObject{{"ns", "a\nFORGED refused line"}, {"key", "b"}, {"value", 1}})),
              "-32000 Not authorized");
    reader->call("conf.get", QJsonObject{{"ns", "none\nFORGED missing line"}, {"key", "k\nFORGED"}});

    const QString written = daemon.log();
    EXPECT_EQ(lines_starting_with(written, "FORGED"), 0) << written.toStdString();
    EXPECT_FALSE(written.contains("pw-s3cret")) << written.toStdString();
    const QString stored = QStringLiteral(R"(mon\nFORGED namespace line/actions\r\nFORGED key line (%1 bytes))")
                               .arg(value.toUtf8().size());
    EXPECT_TRUE(written.contains("Added new CONF value " + stored)) << written.toStdString();
    EXPECT_TRUE(written.contains("Updated CONF value " + stored));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfHostileE2E, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
