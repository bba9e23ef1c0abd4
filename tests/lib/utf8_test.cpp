// UTF-8 as RFC 3629 defines it: which sequences are accepted, and what
// replacing the rest leaves.
#include "text/Utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace halvo::text {
namespace {

TEST(Utf8, OnlyShortestFormsOfScalarValuesAreSequences) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\x7F", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xE0\xA0\x80", 3},
        {"\xED\x9F\xBF", 3}, // the last before the surrogates
        {"\xEE\x80\x80", 3},
        {"\xEF\xBF\xBD", 3},
        {"\xF0\x90\x80\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4}, // U+10FFFF
        {"", 0},
        {"\x80", 0},     // a continuation byte alone
        {"\xC0\x80", 0}, // overlong forms
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xED\xA0\x80", 0}, // surrogates
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80", 0},
        {"\xFF", 0},
        {"\xE2\x82", 0}, // cut short
        {"\xE2\x82x", 0},
        {"\xF0\x90\x80", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.length == c.bytes.size())
            << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(Utf8SequenceLength("\xE2\x82\xAC tail"), 3u);
}

TEST(Utf8, DecodingGivesTheCodePoint) {
    char32_t point = 0;
    std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(DecodeUtf8({reinterpret_cast<const std::uint8_t*>(euro.data()), euro.size()}, point),
              3u);
    EXPECT_EQ(point, U'\u20AC');
}

TEST(Utf8, EachByteThatStartsNoSequenceIsReplacedAlone) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
        {"a\xFF", "a" + r},
        {"\xC0\x80", r + r},
        {"\xE2\x82x", r + r + "x"},  // a cut sequence, then what follows it
        {"\xED\xA0\x80", r + r + r}, // a surrogate, byte by byte
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xE2\x82\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out) << testing::PrintToString(c.in);
}

} // namespace
} // namespace halvo::text
