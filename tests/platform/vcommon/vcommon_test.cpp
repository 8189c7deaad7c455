/*
 * Exercises small helpers of the common library, each test on its own: encoding and escaping of
 * text, option parsing, logging, time arithmetic with a scope timer, and word splitting. Several
 * tests walk a table of inputs and expected results. The logger is reached through static calls,
 * so its test adds a sink and removes it again before reading what was caught.
 */
#include <VCmdLine.h>
#include <VLogger.h>
#include <VTime.h>
#include <VUtils.h>
#include <VUtilsCmdLine.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Keeps a copy of each line, since a string_view need not stay valid after write() returns. The
// vector belongs to the test and has to outlive the sink.
class CaptureSink : public VLogger::Sink
{
public:
    explicit CaptureSink(std::vector<std::string>* lines) : Sink("capture"), m_lines(lines) {}
    void write(int, std::string_view line) override { m_lines->emplace_back(line); }
    void flush() override {}

private:
    std::vector<std::string>* m_lines;
};

} // namespace

TEST(VUtils, Base64RoundTripsAndRejectsJunk)
{
    // The first three bytes reach the two digits in which the alphabets differ: fb ff 01 splits
    // into the six-bit values 62, 63, 60 and 1, written +/8B or -_8B. Eight bytes leave two over,
    // hence one = in the standard form.
    const std::string data = "\xfb\xff\x01hello";
    const std::string std64 = VUtils::base64Encode(data.data(), data.size());
    const std::string url64 = VUtils::base64urlEncode(data.data(), data.size());
    EXPECT_EQ(std64, "+/8BaGVsbG8=");
    EXPECT_EQ(url64, "-_8BaGVsbG8");
    char out[16];
    ASSERT_EQ(VUtils::base64Decode(std64, out, sizeof out), int64_t(data.size()));
    EXPECT_EQ(std::string(out, data.size()), data);
    ASSERT_EQ(VUtils::base64urlDecode(url64 + "=", out, sizeof out), int64_t(data.size()));
    EXPECT_EQ(VUtils::base64urlDecode("a*b", out, sizeof out), -1);
    // Eight decoded bytes do not fit into three: that is an error, not a shortened result.
    EXPECT_EQ(VUtils::base64Decode(std64, out, 3), -1);
    EXPECT_EQ(VUtils::toHexStr("\x01\xab", 2), "01ab");
}

TEST(VUtils, LogEscapeLeavesNoControlCharacterAndCutsOnCharacters)
{
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    // The limit does not count the appended note, which tells the length of the whole input. A cut
    // never splits a character: at 3 bytes, "ab" plus a two-byte letter falls back to "ab". Bytes
    // that are not valid UTF-8 are escaped one by one.
    const std::vector<Case> cases = {
        {"node-1.example", SIZE_MAX, "node-1.example"},
        {"a\nfake line\r\t", SIZE_MAX, "a\\nfake line\\r\\t"},
        {"\x1b[31mred", SIZE_MAX, "\\x1b[31mred"},
        {"back\\slash \"q\"", SIZE_MAX, "back\\\\slash \\\"q\\\""},
        {std::string("nul\0x", 5), SIZE_MAX, "nul\\x00x"},
        {"del\x7f", SIZE_MAX, "del\\x7f"},
        {"c1 \xc2\x85 line sep \xe2\x80\xa8", SIZE_MAX, "c1 \\x85 line sep \\u2028"},
        {"caf\xc3\xa9 \xe6\x97\xa5", SIZE_MAX, "caf\xc3\xa9 \xe6\x97\xa5"},
        {"bad \xff\xc3", SIZE_MAX, "bad \\xff\\xc3"},
        {"overlong \xc0\xaf", SIZE_MAX, "overlong \\xc0\\xaf"},
        {"abcdef", 4, "abcd...(6 bytes)"},
        {"ab\xc3\xa9", 3, "ab...(4 bytes)"},
        {"", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VUtils::log_escape(c.in, c.max), c.out) << c.in;
}

TEST(VCmdLine, YieldsOptionsAndCodes)
{
    const VCmdLine::Option table[] = {{'c', "config-file", VCmdLine::RequiredArgument},
                                      {'D', "daemonize", VCmdLine::NoArgument},
                                      {0, nullptr, 0}};
    const char* args[] = {"prog", "-D", "--config-file", "a.ini", "plain", "-x", "--config-file=b.ini", "-c"};
    VCmdLine cmd(table, 8, const_cast<char**>(args));
    std::vector<std::string> seen;
    for (auto it = cmd.begin(); it != cmd.end(); it.next()) {
        // A missing letter is 0 and a missing argument null; building a string from the null
        // pointer would be undefined.
        seen.push_back(std::to_string(it->code) + ":" + (it->letter ? std::string(1, it->letter) : "") + ":" +
                       (it->argument ? it->argument : "") + ":" + it->text);
    }
    // Code 0 is a known option, 1 a plain word, 2 an unknown option and 3 an option without its
    // required value. a.ini is consumed together with --config-file, so seven arguments give six
    // entries.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:D::-D", "0:c:a.ini:--config-file", "1:::plain", "2:::-x",
                                              "0:c:b.ini:--config-file=b.ini", "3:c::-c"}));
}

TEST(VLogger, FormatsOnlyAdmittedLevelsAndAlwaysLevelMinusOne)
{
    std::vector<std::string> lines;
    VLogger::addSink(std::make_unique<CaptureSink>(&lines), VLogger::Notice);
    VLogger::printf(VLogger::Info, __FILE__, __LINE__, "hidden {}", 1);
    VLogger::printf(-1, __FILE__, __LINE__, "banner {}", QString("é"));
    // Two placeholders but one value: the logger writes a line about the failure instead of
    // throwing.
    VLogger::printf(VLogger::Warning, __FILE__, __LINE__, "bad {} {}", 1);
    VLogger::removeSink("capture");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("banner é"), std::string::npos);
    EXPECT_NE(lines[1].find("Failed to format message: "), std::string::npos);
}

TEST(VTime, DurationArithmetic)
{
    EXPECT_EQ(VTime::Duration(600, 0) / 10, VTime::Duration(60, 0));
    // The odd second carries over: 1500000000 ns halved are 750000000.
    EXPECT_EQ(VTime::Duration(1, 500000000) / 2, VTime::Duration(0, 750000000));
    EXPECT_LT(VTime::Duration(1, 0), VTime::Duration(1, 1));
    // 100 - 200 ns borrows a second, which leaves 0 s and 999999900 ns.
    EXPECT_EQ(VTime::Timestamp(5, 100) - VTime::Timestamp(4, 200), VTime::Duration(0, 999999900));
}

TEST(VTime, ScopedTimerReportsOnEveryWayOut)
{
    std::vector<VTime::Duration> seen;
    {
        VTime::ScopedTimer timer([&](const VTime::Duration& d) { seen.push_back(d); });
        EXPECT_GE(timer.elapsed(), VTime::Duration());
    }
    auto thrower = [&] {
        // Here the scope is left by unwinding, and the callback must run all the same, giving the
        // second entry in seen.
        VTime::ScopedTimer timer([&](const VTime::Duration& d) { seen.push_back(d); });
        throw std::runtime_error("out");
    };
    EXPECT_THROW(thrower(), std::runtime_error);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0], VTime::Duration());
    EXPECT_GE(seen[1], VTime::Duration());
}

TEST(VUtilsCmdLine, SplitsWordsWithoutAShell)
{
    struct Case {
        const char* text;
        std::vector<std::string> words; // program first; empty when the text cannot be split
        const char* error;
    };
    // Quoted pieces that touch form one word, so 'it''s' becomes its. Inside double quotes a
    // backslash escapes the quote but stays in front of an n. Empty quotes give an empty word, and
    // shell signs such as $ or | are plain text. The offset names the opening quote: 5, after
    // "prog ".
    const Case cases[] = {
        {"/bin/echo a  b\tc", {"/bin/echo", "a", "b", "c"}, ""},
        {"  prog  ", {"prog"}, ""},
        {"prog 'a b' \"c d\"", {"prog", "a b", "c d"}, ""},
        {"prog 'it''s' \"x\\\"y\" \"\\n\"", {"prog", "its", "x\"y", "\\n"}, ""},
        {"prog a\\ b \\'", {"prog", "a b", "'"}, ""},
        {"prog '' \"\"", {"prog", "", ""}, ""},
        {"prog $HOME `id` ; rm -rf / | cat > f", {"prog", "$HOME", "`id`", ";", "rm", "-rf", "/", "|", "cat", ">", "f"}, ""},
        {"", {}, "empty command line"},
        {"   ", {}, "empty command line"},
        {"prog 'open", {}, "unterminated single quote at offset 5"},
        {"prog \"open", {}, "unterminated double quote at offset 5"},
        {"prog a\\", {}, "a backslash ends the command line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VUtils::CmdLine line(c.text);
        EXPECT_EQ(line.error(), c.error);
        EXPECT_EQ(line.ok(), c.words.size() > 0);
        // A refused text has no words, and front() on an empty vector is undefined.
        if (c.words.empty())
            continue;
        EXPECT_EQ(line.program(), c.words.front());
        EXPECT_EQ(line.arguments(), std::vector<std::string>(c.words.begin() + 1, c.words.end()));
    }
}
