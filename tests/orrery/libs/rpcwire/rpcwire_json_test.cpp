// The compact writer against QJsonDocument::toJson(Compact): hand-made values that reach each
// branch (escapes, UTF-8 widths, surrogates alone and in pairs, integers against doubles, nesting),
// then random documents of the same pieces.

#include <rpcwire_json.h>

#include <QJsonDocument>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

QByteArray qtText(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray qtText(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (const char16_t u : list)
        s.append(QChar(u));
    return s;
}

TEST(CompactJson, WritesWhatQtWrites)
{
    const double inf = std::numeric_limits<double>::infinity();
    const QJsonArray values = {
        QJsonValue(),
        QJsonValue(QJsonValue::Undefined),
        true,
        false,
        0,
        -1,
        15,
        qint64(1) << 53,
        (qint64(1) << 53) + 1,
        std::numeric_limits<qint64>::max(),
        std::numeric_limits<qint64>::min(),
        0.0,
        -0.0,
        1.0,
        0.1,
        1e17,
        1e300,
        -2.5e-8,
        5e-324,
        inf,
        -inf,
        std::nan(""),
        QString(),
        QStringLiteral("plain"),
        QStringLiteral("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f"),
        units({0x00, 0x01, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x100, 0x7ff, 0x800, 0xfffe, 0xffff}),
        units({0xd83d, 0xde00, u'x', 0xd83d, u'y', 0xde00, u'z', 0xdbff, 0xdfff}),
        units({u'a', 0xd800}),
        units({0xdc00, 0xd800, 0xd800, 0xdc00}),
        QString(5000, QChar(0x1)) + units({0xd83d, 0xde00}) + QString(4095, QChar(u'e')) + units({0xd83d, 0xde00}),
        QJsonArray(),
        QJsonObject(),
        QJsonArray{1, QJsonArray{2, QJsonObject{{QStringLiteral("k"), QJsonArray()}}}},
    };
    for (qsizetype i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonArray one{values.at(i)};
        EXPECT_EQ(RpcWire::compactJson(one), qtText(one));
        const QJsonObject member{{QStringLiteral("v"), values.at(i)}};
        EXPECT_EQ(RpcWire::compactJson(member), qtText(member));
    }
    // Keys are escaped as strings are, and written in the object's order.
    QJsonObject keys;
    for (const QString& key : {QStringLiteral("zeta"), QStringLiteral("a\"b"), units({0xd800}),
                               QStringLiteral("\xe9t\xe9"), QString(), QStringLiteral("id"), QStringLiteral("Result")})
        keys.insert(key, key.size());
    EXPECT_EQ(RpcWire::compactJson(keys), qtText(keys));
    EXPECT_EQ(RpcWire::compactJson(values), qtText(values));
}

QJsonValue randomValue(QRandomGenerator& random, int depth)
{
    static const char16_t pieces[] = {u'a', u'"', u'\\', 0x0, 0x1f, 0x7f, 0xe9, 0x20ac, 0xd83d, 0xde00, 0xdbff, 0xffff};
    const auto text = [&random] {
        QString s;
        for (int n = int(random.bounded(12)); n > 0; --n)
            s.append(QChar(pieces[random.bounded(int(std::size(pieces)))]));
        return s;
    };
    switch (random.bounded(depth > 3 ? 5 : 7)) {
    case 0:
        return random.bounded(2) == 1;
    case 1:
        return QJsonValue(qint64(random.generate64()) >> random.bounded(64));
    case 2:
        return std::ldexp(random.generateDouble() - 0.5, int(random.bounded(200)) - 100);
    case 3:
        return text();
    case 4:
        return QJsonValue();
    case 5: {
        QJsonArray a;
        for (int n = int(random.bounded(5)); n > 0; --n)
            a.append(randomValue(random, depth + 1));
        return a;
    }
    default: {
        QJsonObject o;
        for (int n = int(random.bounded(5)); n > 0; --n)
            o.insert(text(), randomValue(random, depth + 1));
        return o;
    }
    }
}

TEST(CompactJson, RandomDocumentsAreWrittenAsQtWritesThem)
{
    QRandomGenerator random(20261217);
    for (int i = 0; i < 20000; ++i) {
        QJsonObject o;
        for (int n = int(random.bounded(6)); n > 0; --n)
            o.insert(QString::number(random.bounded(100)), randomValue(random, 0));
        const QByteArray ours = RpcWire::compactJson(o);
        ASSERT_EQ(ours, qtText(o)) << "document " << i;
    }
}

// Stored JSON texts as reply values: what a QJsonValue holds as written is the value, anything
// else the text itself; -0.0 is written as -0.0 wherever json_number put it.
TEST(CompactJson, StoredJsonTextsAndNegativeZero)
{
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const struct {
        std::string text;
        const char* written;
    } cases[] = {
        {"{\"a\":[1,-2.5,\"x\"],\"b\":null}", "{\"a\":[1,-2.5,\"x\"],\"b\":null}"},
        {" [true, 9223372036854775807, 1e300] ", "[true,9223372036854775807,1e+300]"},
        {"\"text \\\"q\\\" \\u00e9\"", "\"text \\\"q\\\" \u00e9\""},
        {"12", "12"},
        {"-7.25", "-7.25"},
        {"false", "false"},
        {"null", "null"},
        {"-0.0", "-0.0"},
        {" -0 ", "-0.0"},
        // Past what QJsonValue holds as written: the text.
        {"123456789012345678901234567890", "\"123456789012345678901234567890\""},
        {"9223372036854775808", "\"9223372036854775808\""},
        {"[1e400]", "\"[1e400]\""},
        {"[1e-400]", "\"[1e-400]\""},
        {"[-0.0]", "\"[-0.0]\""},
        {"{\"n\":-0}", "\"{\\\"n\\\":-0}\""},
        {"NaN", "\"NaN\""},
        {"-NaN", "\"-NaN\""},
        {"1,2", "\"1,2\""},
        {"1],[2", "\"1],[2\""},
        {"", "\"\""},
        {deep, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const QJsonValue value = RpcWire::json_text_value(QByteArrayView(c.text.data(), qsizetype(c.text.size())));
        const QByteArray written = RpcWire::compactJson(QJsonArray{value});
        const QByteArray expected = c.written ? QByteArray(c.written) : "\"" + QByteArray::fromStdString(c.text) + "\"";
        EXPECT_EQ(written, "[" + expected + "]");
    }

    // A number through json_number: -0.0 kept, in objects and arrays too; other numbers and other
    // NaNs as before.
    const QJsonObject numbers{{"z", RpcWire::json_number(-0.0)},
                              {"p", RpcWire::json_number(0.0)},
                              {"h", RpcWire::json_number(0.5)},
                              {"n", RpcWire::json_number(std::numeric_limits<double>::quiet_NaN())},
                              {"a", QJsonArray{RpcWire::json_number(-0.0)}}};
    EXPECT_EQ(RpcWire::compactJson(numbers), QByteArray("{\"a\":[-0.0],\"h\":0.5,\"n\":null,\"p\":0,\"z\":-0.0}"));
}

} // namespace
