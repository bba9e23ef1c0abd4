// The request reader: strict RFC 8259 over UTF-8, strings as UTF-16 code units.
#include "Json.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace halvo::keychain::json {
namespace {

// The length travels with the pointer, so a zero byte inside the text reaches the reader instead
// of ending it.
std::optional<Value> ParseText(const std::string& text) {
    return Parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(JsonReader, KeepsStringsAsCodeUnitsUnpairedSurrogatesIncluded) {
    // The emoji in b is raw UTF-8 for U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits,
    // 0x3D, give 0xD83D and lower ten, 0x200, give 0xDE00: the pair c spells in escapes.
    auto v = ParseText(R"({"a":"\ud800x\udc00","b":"😀","c":"\ud83d\ude00","d":"é\u0000\/"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find(u"a")->string, (Text{0xD800, u'x', 0xDC00}));
    EXPECT_EQ(v->find(u"b")->string, (Text{0xD83D, 0xDE00}));
    EXPECT_EQ(v->find(u"c")->string, v->find(u"b")->string);
    EXPECT_EQ(v->find(u"d")->string, (Text{0xE9, 0, u'/'}));
}

TEST(JsonReader, NumbersBooleansAndDuplicateKeys) {
    auto v = ParseText(" {\"n\":-1.5e2,\"t\":true,\"f\":false,\"z\":null,\"n\":0.25} \r\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find(u"n")->number, 0.25); // the last of duplicate keys wins
    EXPECT_EQ(v->find(u"t")->type, Type::Boolean);
    EXPECT_TRUE(v->find(u"t")->boolean);
    EXPECT_FALSE(v->find(u"f")->boolean);
    EXPECT_EQ(v->find(u"z")->type, Type::Null);
    EXPECT_EQ(v->find(u"missing"), nullptr);
    // 1e400 is beyond the largest double, about 1.8e308, and becomes infinity rather than failing
    // the parse.
    auto big = ParseText("[1e400, -0, 123456789012345678901234567890]");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(big->array[0].number));
}

TEST(JsonReader, RefusesEverythingButOneValidText) {
    // C0 AF is an overlong slash, ED A0 80 a surrogate in raw bytes, F4 90 80 80 the value just
    // past U+10FFFF, and E2 82 lacks its third byte.
    const char* invalid[] = {
        "",
        " ",
        "{",
        "{}}",
        "{} {}",
        "[1,]",
        "{\"a\":1,}",
        "{a:1}",
        "{'a':1}",
        "01",
        "1.",
        ".5",
        "+1",
        "1e",
        "-",
        "NaN",
        "Infinity",
        "tru",
        "nulls",
        "\"\\x\"",
        "\"\\u12g4\"",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"\\ud800",
        "\xEF\xBB\xBF{}",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\x80\"",
        "\"\xE2\x82\"",
        "[1 2]",
        "{\"a\" 1}",
        "// c\n{}",
    };
    for (const char* text : invalid)
        EXPECT_FALSE(ParseText(text)) << text;
    // The explicit length of 5 keeps the zero byte; as a plain literal the text would end after
    // the a and fail only for its missing quote.
    EXPECT_FALSE(ParseText(std::string("\"a\0b\"", 5)));
}

TEST(JsonReader, BoundsNesting) {
    std::string deep(kMaxDepth, '[');
    deep += std::string(kMaxDepth, ']');
    EXPECT_TRUE(ParseText(deep));
    EXPECT_FALSE(ParseText("[" + deep + "]"));
    // Unclosed brackets are invalid at any depth, so what counts here is that the reader returns
    // without exhausting the stack.
    EXPECT_FALSE(ParseText(std::string(100000, '[')));
}

} // namespace
} // namespace halvo::keychain::json
