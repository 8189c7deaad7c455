/*
 * Pins down which kind a VVariant reports for each way of making it, and that text and JSON stay
 * apart even with the same characters. Values are read back through get_if(), which gives null for
 * another kind, or through the underlying std::variant.
 */
#include <VVariant.h>

#include <gtest/gtest.h>

namespace {

std::string text_of(const VVariant& v)
{
    // The fallback text lets a wrong kind show up as a failed comparison rather than a null
    // dereference.
    const std::string* s = v.get_if<std::string>();
    return s ? *s : "<not text>";
}

} // namespace

TEST(VVariant, KindsFollowTheAlternatives)
{
    EXPECT_EQ(VVariant().kind(), VVariant::KindEmpty);
    EXPECT_TRUE(VVariant().is_empty());
    EXPECT_EQ(VVariant::null().kind(), VVariant::KindNull);
    EXPECT_EQ(VVariant(VVariant::Value(true)).kind(), VVariant::KindBool);
    // The exact integer type picks the alternative, so the casts matter: a plain -1 would not tell
    // 32 from 64 bits.
    EXPECT_EQ(VVariant(VVariant::Value(int32_t(-1))).kind(), VVariant::KindInt32);
    EXPECT_EQ(VVariant(VVariant::Value(uint32_t(1))).kind(), VVariant::KindUInt32);
    EXPECT_EQ(VVariant(VVariant::Value(int64_t(-1))).kind(), VVariant::KindInt64);
    EXPECT_EQ(VVariant(VVariant::Value(uint64_t(1))).kind(), VVariant::KindUInt64);
    EXPECT_EQ(VVariant(VVariant::Value(0.5)).kind(), VVariant::KindDouble);
    EXPECT_EQ(VVariant(VVariant::Value(std::string("x"))).kind(), VVariant::KindString);
    EXPECT_EQ(VVariant::json("[1]").kind(), VVariant::KindJson);
    const VVariant json = VVariant::json("[1]");
    EXPECT_NE(json.get_if<VVariant::Json>(), nullptr);
    EXPECT_EQ(std::get<VVariant::Json>(json.value()).text, "[1]");
    EXPECT_EQ(json.get_if<std::string>(), nullptr); // JSON text is not plain text
}

TEST(VVariant, TextFromBytes)
{
    const char bytes[] = {'a', '\0', 'b'};
    // The array has no terminator; the length of 3 alone marks the end.
    const VVariant v(bytes, sizeof bytes);
    ASSERT_EQ(v.kind(), VVariant::KindString);
    EXPECT_EQ(text_of(v), std::string(bytes, 3)); // NULs are kept
    // Zero bytes give the empty text, not an empty variant.
    for (const VVariant& empty : {VVariant("", 0), VVariant(nullptr, 0), VVariant(std::string_view())}) {
        EXPECT_EQ(empty.kind(), VVariant::KindString);
        EXPECT_EQ(text_of(empty), "");
    }
    EXPECT_EQ(VVariant(std::string_view("x")), VVariant("x", 1));
    EXPECT_NE(VVariant("x", 1), VVariant::json("x"));
}
