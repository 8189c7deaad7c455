// The value rules of the plug-in: durations, URLs, placeholders, values from files or the
// environment, base64url and claim paths.

#include "ox_oidc_jsonptr.h"
#include "ox_oidc_values.h"

#include <vexception.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace OIDC;

// A duration is a whole number with an optional unit of s, m, h or d in either case; seconds are
// the default. Whitespace is allowed around it and before the unit. Anything else gives -1,
// including signs, fractions and other units.
TEST(OidcValues, ParseDuration)
{
    // The result must fit an int. 24855d is 2147472000 seconds and passes, while 24856d is
    // 2147558400 and exceeds the limit of 2147483647.
    const std::pair<const char*, int> cases[] = {
        {"90", 90},       {"90s", 90},    {"15 m", 900},       {"2H", 7200}, {"1d", 86400}, {"  30m  ", 1800},
        {"0", 0},         {"10ms", -1},   {"-5", -1},          {"1.5h", -1}, {"h", -1},     {"", -1},
        {"   ", -1},      {"5w", -1},     {"+5", -1},          {"2147483647", 2147483647},
        {"2147483648", -1}, {"24856d", -1}, {"24855d", 24855 * 86400}, {"99999999999s", -1},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(parse_duration(QString::fromUtf8(text)), seconds) << text;
}

TEST(OidcValues, FormatDurationRoundTrips)
{
    // The largest unit that divides the value evenly is used: 90000 is no whole number of days but
    // exactly 25 hours, and 61 stays in seconds. Zero is written as 0s.
    const std::pair<int, const char*> cases[] = {
        {86400, "1d"}, {7200, "2h"}, {90, "90s"}, {120, "2m"}, {1800, "30m"}, {0, "0s"}, {90000, "25h"}, {61, "61s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(format_duration(seconds), QString::fromUtf8(text));
        // Printed settings can be read back without loss.
        EXPECT_EQ(parse_duration(format_duration(seconds)), seconds);
    }
    // A negative value has no text form, which also keeps the parser's error value from being
    // printed as a duration.
    EXPECT_TRUE(format_duration(-1).isNull());
}

TEST(OidcValues, UrlRulesBySchemeAndHost)
{
    struct Case {
        const char* url;
        int kind;
    };
    // Kind 1 is a remote https URL, kind 2 a file on this machine and kind 0 a URL that is
    // refused.
    const Case cases[] = {
        {"https://idp.example.com/.well-known/openid-configuration", 1},
        {"https://127.0.0.1:8443/jwks", 1},
        {"http://idp.example.com/jwks", 0},  // never in the clear
        {"http://127.0.0.1/jwks", 0},        // not even on loopback
        {"https:///no-host", 0},
        {"file:///etc/orrery/jwks.json", 2},
        {"file://localhost/etc/orrery/jwks.json", 2},
        {"file://server/share/jwks.json", 0}, // not on this machine
        {"ftp://idp.example.com/jwks", 0},
        {"", 0},
        {"not a url at all", 0},
    };
    for (const Case& c : cases) {
        // Tolerant parsing is used so that malformed text still reaches the check, which has to
        // refuse it itself.
        const QUrl url(QString::fromUtf8(c.url), QUrl::TolerantMode);
        EXPECT_EQ(url_kind(url), c.kind) << c.url;
        // The three permissions follow from the kind: remote accepts 1, file accepts 2, and any
        // accepts both but still not 0.
        EXPECT_EQ(url_allowed(url, RemoteUrl), c.kind == 1) << c.url;
        EXPECT_EQ(url_allowed(url, FileUrl), c.kind == 2) << c.url;
        EXPECT_EQ(url_allowed(url, AnyUrl), c.kind != 0) << c.url;
    }
}

TEST(OidcValues, ExpandPlaceholders)
{
    // The realm value looks like a placeholder itself, to show that inserted text is not expanded
    // again.
    const QHash<QString, QString> vars{{"client", "abc"}, {"realm", "{client}"}, {"provider", "corp"}};
    EXPECT_EQ(expand_placeholders("{client}", vars), "abc");
    EXPECT_EQ(expand_placeholders("https://x/{realm}/{provider}?a={client}", vars), "https://x/{client}/corp?a=abc");
    // Names are case-sensitive; unknown names and an unclosed brace stay as they are.
    EXPECT_EQ(expand_placeholders("{Client} {unknown} {", vars), "{Client} {unknown} {");
    // Only the inner pair forms a placeholder, so the outer braces survive.
    EXPECT_EQ(expand_placeholders("{{client}}", vars), "{abc}");
}

TEST(OidcValues, ResolveValue)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("secret");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The surrounding blanks and the newline must be gone from the resolved value.
    f.write("  s3cr3t-from-file\n");
    f.close();
    ::setenv("OX_OIDC_TEST_SECRET", "from-env", 1);
    ::unsetenv("OX_OIDC_TEST_UNSET");

    EXPECT_EQ(resolve_value("plain text"), "plain text");
    EXPECT_EQ(resolve_value(QUrl::fromLocalFile(path).toString()), "s3cr3t-from-file");
    EXPECT_EQ(resolve_value("env:OX_OIDC_TEST_SECRET"), "from-env");

    // The last text ends in a path that differs on each run, so messages are compared by their
    // beginning only.
    const std::pair<QString, const char*> failures[] = {
        {"env:OX_OIDC_TEST_UNSET", "Environment variable 'OX_OIDC_TEST_UNSET' is not set or empty"},
        {"env:", "Environment variable name is empty"},
        {"file:", "File path is empty"},
        {QUrl::fromLocalFile(dir.filePath("missing")).toString(), "Failed to open file '"},
    };
    for (const auto& [text, message] : failures) {
        try {
            resolve_value(text);
            ADD_FAILURE() << "no exception for " << text.toStdString();
        } catch (const VException& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
        }
    }
}

// Padding may be left out, but if present it must be exactly right.
TEST(OidcValues, Base64UrlIsStrict)
{
    EXPECT_EQ(base64url_decode("aGVsbG8"), QByteArray("hello"));
    EXPECT_EQ(base64url_decode("aGVsbG8="), QByteArray("hello"));
    EXPECT_EQ(base64url_decode("aGk="), QByteArray("hi"));
    EXPECT_EQ(base64url_decode("aGk"), QByteArray("hi"));
    EXPECT_EQ(base64url_decode("-_8"), QByteArray("\xfb\xff"));
    // Empty input is a valid encoding of no bytes and must stay distinct from a failure, which has
    // no value.
    EXPECT_EQ(base64url_decode(""), QByteArray());
    // Refused are the standard alphabet's + and /, padding in the middle or in the wrong amount, a
    // lone character, and blanks or newlines.
    for (const char* bad : {"+/8", "aG=k", "aGk==", "aGVsbG8==", "aG k", "a===", "=", "aGk=\n"})
        EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
    // The encoder writes no padding: two bytes give three characters.
    EXPECT_EQ(base64url_encode(QByteArray("\xfb\xff")), QByteArray("-_8"));
}

TEST(OidcJsonPtr, BothFormsEscapesAndIndexes)
{
    // Member names containing a slash, a tilde or nothing at all are there to exercise escaping
    // and empty tokens.
    const QJsonObject claims =
        QJsonDocument::fromJson(R"({"realm_access": {"roles": ["a", "b"]}, "a/b": {"c~d": 5}, "groups": ["g0", "g1"],
                                   "name": "x", "": {"": 1}})")
            .object();
    struct Case {
        const char* path;
        QJsonValue expected;
        const char* printed;
    };
    // Dotted paths are printed in slash form. In the slash form ~1 stands for a slash and ~0 for a
    // tilde. An index past the end, one too large for an int, or a step into a string gives null
    // instead of an error. A single slash names the member with the empty name, and two slashes
    // the one inside it.
    const Case cases[] = {
        {"realm_access.roles", QJsonArray{"a", "b"}, "/realm_access/roles"},
        {"/realm_access/roles", QJsonArray{"a", "b"}, "/realm_access/roles"},
        {"/a~1b/c~0d", 5, "/a~1b/c~0d"},
        {"/groups/0", "g0", "/groups/0"},
        {"/groups/1", "g1", "/groups/1"},
        {"/groups/2", QJsonValue::Null, "/groups/2"},
        {"/groups/01", "g1", "/groups/01"},
        {"/groups/x", QJsonValue::Null, "/groups/x"},
        {"/groups/99999999999", QJsonValue::Null, "/groups/99999999999"},
        {"/name/0", QJsonValue::Null, "/name/0"},
        {"/missing", QJsonValue::Null, "/missing"},
        {"/", QJsonObject{{"", 1}}, "/"},
        {"//", 1, "//"},
    };
    for (const Case& c : cases) {
        const VornPHPX::JsonPtr ptr(QString::fromUtf8(c.path));
        EXPECT_EQ(ptr.resolve(claims), c.expected) << c.path;
        EXPECT_EQ(ptr.to_string(), QString::fromUtf8(c.printed)) << c.path;
    }
    // A pointer without tokens resolves to the whole document.
    const VornPHPX::JsonPtr empty{QString()};
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.to_string().isNull());
    EXPECT_EQ(empty.resolve(claims), QJsonValue(claims));

    // Any Unicode decimal digit makes an index.
    const VornPHPX::JsonPtr arabic(QStringLiteral("/groups/\u0661"));
    // Asserted because the next line reads the second token.
    ASSERT_EQ(arabic.tokens().size(), 2);
    EXPECT_TRUE(arabic.tokens()[1].is_index);
    EXPECT_EQ(arabic.resolve(claims), QJsonValue("g1"));
}
