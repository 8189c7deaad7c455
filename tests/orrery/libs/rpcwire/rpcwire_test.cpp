/*
 * Checks the JSON shape of replies and notifications, how the section list of an info request is
 * read, and the text form of lists of 64-bit integers. Reply cases compare compact JSON text, so a
 * null field and a left-out field count as different. Request cases go from text through parse()
 * into parseInfoSections, and cursor cases encode, decode and treat std::nullopt as a refusal.
 */
#include <rpcwire_cursor.h>
#include <rpcwire_message.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace RpcWire;

namespace {

// QJsonObject keeps its keys sorted, so the text does not depend on the order of insertion; that
// is why the expected texts have "error" before "id".
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

TEST(Replies, Shapes)
{
    // Undefined differs from the null that QJsonValue() gives: as an id it turns into null, as a
    // result or as error data it leaves the field out.
    const QJsonValue undef(QJsonValue::Undefined);
    struct Case {
        std::unique_ptr<QJsonObject> reply;
        const char* json;
    };
    Case cases[] = {
        {createResponse(7, QJsonObject{{"a", 1}}), R"({"id":7,"result":{"a":1}})"},
        {createResponse(QStringLiteral("x"), QJsonValue()), R"({"id":"x","result":null})"},
        {createResponse(undef, true), R"({"id":null,"result":true})"},
        {createResponse(1, undef), R"({"id":1})"},
        {createResponse(1, -32601, QStringLiteral("Method not found"), undef),
         R"({"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {createResponse(1, -32000, QString(), QJsonValue()), R"({"error":{"code":-32000},"id":1})"},
        {createResponse(undef, 5, QStringLiteral("m"), QJsonObject{{"k", "v"}}),
         R"({"error":{"code":5,"data":{"k":"v"},"message":"m"},"id":null})"},
        {createResponse(2, 5, QString(), false), R"({"error":{"code":5,"data":false},"id":2})"},
        {createResponse(2, 5, QString(), 0), R"({"error":{"code":5,"data":0},"id":2})"},
        {createNotification(QStringLiteral("kite.data"), QJsonArray{1, 2}), R"({"event":"kite.data","params":[1,2]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(*c.reply), QByteArray(c.json));
        EXPECT_FALSE(c.reply->contains("jsonrpc"));
    }
}

TEST(InfoSections, RequestShapes)
{
    const QList<QString> all{"a", "b", "c"};
    using R = std::optional<QList<QString>>;
    struct Case {
        const char* request;
        // An empty list means that no sections were asked for, std::nullopt that the request was
        // refused; missing or null params select the full list instead.
        R expected;
    };
    const Case cases[] = {
        {R"({"method":"x.info"})", all},
        {R"({"params":null})", all},
        {R"({"params":{}})", all},
        {R"({"params":{"other":1}})", all},
        {R"({"params":{"sections":[]}})", QList<QString>{}},
        {R"({"params":{"sections":["c","zz","c"]}})", QList<QString>{"c", "zz", "c"}},
        {R"({"params":{"sections":["a",1]}})", std::nullopt},
        {R"({"params":{"sections":"a"}})", std::nullopt},
        {R"({"params":{"sections":null}})", std::nullopt},
        {R"({"params":[]})", std::nullopt},
        {R"({"params":"a"})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInfoSections(parse(c.request), all), c.expected) << c.request;
}

TEST(Cursor, RoundTrip)
{
    const qint64 pair[] = {1, 2};
    const QString text = Cursor::encode(pair);
    // The bytes 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00, base64url without padding.
    EXPECT_EQ(text, "AQAAAAAAAAACAAAAAAAAAA");
    EXPECT_EQ(Cursor::decode(text, 2), (std::vector<qint64>{1, 2}));
    // A count of -1 accepts as many values as the text holds, while a positive count must match
    // exactly: these 16 bytes are two values, so 1 and 3 are refused.
    EXPECT_EQ(Cursor::decode(text, -1), (std::vector<qint64>{1, 2}));
    EXPECT_EQ(Cursor::decode(text, 1), std::nullopt);
    EXPECT_EQ(Cursor::decode(text, 3), std::nullopt);

    const qint64 extremes[] = {-2, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 0};
    EXPECT_EQ(Cursor::decode(Cursor::encode(extremes), 4), (std::vector<qint64>(std::begin(extremes), std::end(extremes))));

    EXPECT_EQ(Cursor::encode({}), QString());
}

TEST(Cursor, PaddedAndUnpadded)
{
    EXPECT_EQ(Cursor::decode("AQAAAAAAAAACAAAAAAAAAA==", 2), (std::vector<qint64>{1, 2}));
    // Eleven characters carry 66 bits. Ten underscores give 60 ones and the 8 is 111100, so the
    // first 64 bits are the eight 0xff bytes of -1 and two zero bits are left over.
    EXPECT_EQ(Cursor::decode("__________8=", 1), (std::vector<qint64>{-1}));
    EXPECT_EQ(Cursor::decode("__________8", -1), (std::vector<qint64>{-1}));
    // The alphabet's own letters for 62 and 63.
    EXPECT_EQ(Cursor::decode("-__7__v_-_8", 1), (std::vector<qint64>{qint64(0xfffbfffbfffbfffbULL)}));
}

TEST(Cursor, BadInput)
{
    struct Case {
        const char* text;
        int count;
    };
    const Case cases[] = {
        {"", -1},                       // nothing to read
        {"", 1},
        {"AQAAAAAAAAA", 0},             // count 0 wants an empty text
        {"AQAAAAAAAAA", -2},            // no such count
        {"AAAAAAAAAAAAAAAA", -1},       // 12 bytes: not a whole number of values
        {"AAAAAAAAAAAAAAAA", 1},
        {"AAAAAAAAAAAAAAAA", 2},
        {"+/////////8=", 1},            // standard alphabet
        {"AQAA AAAAAAA", 1},            // blank inside
        {"AQAAAAAAAAA.", 1},
        {"A", -1},                      // one character cannot be base64
        {"AQAAAAAAAAACAAAAAAAAAA", 1000000000}, // a huge count against a short text
    };
    // The last case would need 8,000,000,000 bytes, more than a 32-bit int can hold, so a size
    // worked out in that type would wrap.
    for (const auto& c : cases)
        EXPECT_EQ(Cursor::decode(QString::fromLatin1(c.text), c.count), std::nullopt) << c.text << " " << c.count;

    // With count 0 the empty text decodes to an empty list, the counterpart of encoding no values;
    // with -1 or 1 it is refused above.
    EXPECT_EQ(Cursor::decode(QString(), 0), std::vector<qint64>{});
}
