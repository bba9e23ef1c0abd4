/*
 * Checks the exact text that serialize gives for values built in memory. Tests that expect text
 * compare it as a whole, so an added space, a changed escape or another key order fails them; the
 * last test lists values that must throw instead.
 */
#include "Json.h"

#include <gtest/gtest.h>

using halvo::calendar::serialize;
using halvo::calendar::Value;

TEST(JsonOutput, CompactWithKeysInCodePointOrder) {
    Value v{
        {"ok", true},     {"calendarId", "x"}, {"calendar", "y"}, {"allowsModifications", false},
        {"allDay", true}, {"count", 501},      {"neg", -3}};
    EXPECT_EQ(serialize(v), R"({"allDay":true,"allowsModifications":false,"calendar":"y",)"
                            R"("calendarId":"x","count":501,"neg":-3,"ok":true})");
}

TEST(JsonOutput, EscapesQuoteBackslashSolidusAndControls) {
    Value v{{"s", std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 11)}};
    EXPECT_EQ(serialize(v), "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"}");
    EXPECT_EQ(serialize(Value{{"url", "https://a.example/x"}}),
              R"({"url":"https:\/\/a.example\/x"})");
}

TEST(JsonOutput, NulIsEscaped) {
    // The explicit length 3 keeps the NUL; built from the literal alone, the string would end
    // after "a".
    EXPECT_EQ(serialize(Value{{"s", std::string("a\0b", 3)}}), R"({"s":"a\u0000b"})");
}

// Broken input gives one U+FFFD per byte here: one for 80, two for E2 86, three for ED A0 80.
TEST(JsonOutput, NonAsciiIsRawUtf8AndBrokenUtf8IsReplaced) {
    EXPECT_EQ(serialize(Value{{"s", "→ — é 😀"}}), "{\"s\":\"→ — é 😀\"}");
    // A lone continuation byte, a truncated sequence and an encoded surrogate.
    EXPECT_EQ(serialize(Value{{"s", "a\x80"
                                    "b\xE2\x86"
                                    "c\xED\xA0\x80"}}),
              "{\"s\":\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonOutput, NestedArraysAndObjects) {
    Value v{{"events", Value::array()}, {"ok", true}};
    EXPECT_EQ(serialize(v), R"({"events":[],"ok":true})");
    Value w{{"a", Value::array({Value{{"z", 1}, {"b", Value::array({"x", "y"})}}})}};
    EXPECT_EQ(serialize(w), R"({"a":[{"b":["x","y"],"z":1}]})");
}

TEST(JsonOutput, RefusesWhatTheToolNeverBuilds) {
    EXPECT_THROW(serialize(Value{{"f", 1.5}}), std::logic_error);
    EXPECT_THROW(serialize(Value{{"n", nullptr}}), std::logic_error);
    // An empty array is accepted as a member above but refused as the outermost value.
    EXPECT_THROW(serialize(Value::array()), std::logic_error);
}
