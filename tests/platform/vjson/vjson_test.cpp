/*
 * Checks how VJson parses documents and converts their values. A missing member, an index past the
 * end or a wrong type gives an invalid object or the caller's default, so calls can be chained
 * without a check in between. The number tests wrap each value in a small object through one
 * helper and then read it back.
 */
#include <VJson.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

VJson::Value member(const std::string& json_value)
{
    // The wrapping is needed because a bare value such as 42 is no valid document. The document is
    // a temporary, so the returned value is used after its document is gone.
    return VJson::Document::fromJson(R"({"v": )" + json_value + "}").object().value("v");
}

} // namespace

TEST(VJson, DocumentsAreArraysOrObjects)
{
    const VJson::Document array = VJson::Document::fromJson(R"([{"a": 1}, "x", null])");
    ASSERT_TRUE(array.is_valid());
    EXPECT_TRUE(array.is_array());
    EXPECT_FALSE(array.is_object());
    EXPECT_EQ(array.array().size(), 3u);
    EXPECT_FALSE(array.array().is_empty());
    EXPECT_TRUE(array.array().at(0).is_object());
    EXPECT_TRUE(array.array().at(1).is_string());
    EXPECT_TRUE(array.array().at(2).is_valid()); // null is a value
    EXPECT_TRUE(array.array().at(2).is_null());
    // The array has three elements, so index 3 is past the end: it gives an invalid value, unlike
    // the null at index 2, which is valid.
    EXPECT_FALSE(array.array().at(3).is_valid());
    EXPECT_FALSE(array.object().is_valid());

    const VJson::Document object = VJson::Document::fromJson(R"({"a": [], "b": {}})");
    EXPECT_TRUE(object.is_object());
    EXPECT_TRUE(object.object().contains("a"));
    EXPECT_FALSE(object.object().contains("c"));
    EXPECT_TRUE(object.object().value("a").to_array().is_empty());
    EXPECT_TRUE(object.object().value("b").to_object().is_valid());
    EXPECT_FALSE(object.object().value("c").is_valid());
    EXPECT_FALSE(object.array().is_valid());

    for (const char* bad : {"", "[1,", "{\"a\" 1}", "42", "\"text\"", "[1] x"})
        EXPECT_FALSE(VJson::Document::fromJson(bad).is_valid()) << bad;
}

TEST(VJson, IntegersTruncateTowardZeroAndClampTo32Bits)
{
    // 2147483648 is one above the largest int and stays at that limit instead of wrapping to a
    // negative number; 1e300 ends there too.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},
        {"7", 7},
        {"-7", -7},
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"2147483647", std::numeric_limits<int>::max()},
        {"2147483648", std::numeric_limits<int>::max()},
        {"-2147483649", std::numeric_limits<int>::min()},
        {"1e300", std::numeric_limits<int>::max()},
        {"-1e300", std::numeric_limits<int>::min()},
        {"9223372036854775807", std::numeric_limits<int>::max()},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(member(text).to_int(-99), expected) << text;
    // The default -99 occurs in no number case, so seeing it proves that no conversion took place;
    // even the text "5" is not read as a number.
    for (const char* other : {"\"5\"", "true", "null", "[]", "{}"})
        EXPECT_EQ(member(other).to_int(-99), -99) << other;
    EXPECT_EQ(VJson::Value().to_int(-99), -99);
}

TEST(VJson, NumbersAndTexts)
{
    EXPECT_EQ(member("12.5").to_number(-1), 12.5);
    EXPECT_EQ(member("3").to_number(-1), 3.0);
    EXPECT_EQ(member("\"3\"").to_number(-1), -1.0);

    // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as ...992, so
    // whole numbers must not pass through one.
    const std::pair<const char*, const char*> texts[] = {
        {"\"caf\\u00e9\"", "caf\xc3\xa9"},
        {"\"\"", ""},
        {"-3", "-3"},
        {"-2.5", "-2.5"},
        {"0.1", "0.1"},
        {"1e21", "1e+21"},
        {"9007199254740993", "9007199254740993"},
    };
    for (const auto& [json, text] : texts)
        EXPECT_EQ(member(json).to_string("dflt"), text) << json;
    for (const char* other : {"true", "null", "[]", "{}"})
        EXPECT_EQ(member(other).to_string("dflt"), "dflt") << other;

    EXPECT_FALSE(member("5").to_array().is_valid());
    EXPECT_FALSE(member("5").to_object().is_valid());
    EXPECT_EQ(member("5").to_array().size(), 0u);
    EXPECT_FALSE(member("[]").to_object().contains("x"));
}
