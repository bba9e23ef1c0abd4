// What the key service agrees to sign and to show the person.
#include "Validation.h"

#include <gtest/gtest.h>
#include <string>

namespace halvo::key_service {
namespace {

// Pins down two predicates of the key service through tables of input and expected verdict: which
// bytes count as a task-permission challenge, and which text may be shown as a reason. Both tables
// sit mostly on the boundaries, with an accepted case next to its nearest refused one. The text is
// passed as pointer and length, so its bytes arrive unchanged.
bool Challenge(const std::string& text) {
    return IsTaskPermissionChallenge(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A challenge of exactly `size` bytes.
std::string ChallengeOf(std::size_t size) {
    std::string head = R"({"purpose":"halvo.task-permission.v1","pad":")";
    // The 2 is the closing quote and brace. The head is 45 bytes, so 4096 takes 4049 fillers; a
    // size under 47 would wrap around, as the subtraction is unsigned.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(Validation, OnlyATaskPermissionChallengeIsSigned) {
    // The verdict follows the parsed JSON: an escaped key matches, and the last of two equal keys
    // wins. A lone surrogate written as an escape passes, while a raw 0xFF byte does not.
    const std::pair<std::string, bool> cases[] = {
        {R"({"purpose":"halvo.task-permission.v1"})", true},
        {R"( {"task":"t","purpose":"halvo.task-permission.v1"} )", true},
        {R"({"\u0070urpose":"halvo.task-permission.v1"})", true},
        {R"({"purpose":"halvo.task-permission.v1","note":"\ud800"})", true},
        {R"({"purpose":"halvo.task-permission.v0","purpose":"halvo.task-permission.v1"})", true},
        {ChallengeOf(4096), true},
        {ChallengeOf(4097), false},
        {"", false},
        {R"({"task":"wire-transfer"})", false},
        {R"({"purpose":"halvo.task-permission.v2"})", false},
        {R"({"purpose":"halvo.task-permission.v1 "})", false},
        {R"({"purpose":["halvo.task-permission.v1"]})", false},
        {R"([{"purpose":"halvo.task-permission.v1"}])", false},
        {R"("halvo.task-permission.v1")", false},
        {R"({"purpose":"halvo.task-permission.v1"} trailing)", false},
        {R"({"purpose":"halvo.task-permission.v1")", false},
        {"{\"purpose\":\"halvo.task-permission.v1\",\"x\":\"\xff\"}", false},
    };
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(Challenge(text), accepted) << text;
}

TEST(Validation, AReasonIsOneLineOfPlainTextOfAtMost200Units) {
    const std::string astral = "\xF0\x9F\x94\x91"; // U+1F511: two UTF-16 units
    // Length counts UTF-16 units: 198 letters plus the astral character make 200 and pass, 199
    // make 201 and fail. The nul case needs its explicit length 10, or the string would end at
    // "nul" and be plain text.
    const std::pair<std::string, bool> cases[] = {
        {"send the report", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {std::string(198, 'a') + astral, true},
        {std::string(199, 'a') + astral, false},
        {std::string(200, 'a').replace(0, 2, "\xC3\xA9"), true}, // one unit, two bytes
        {"", false},
        {"line\nbreak", false},
        {"carriage\rreturn", false},
        {"tab\there", false},
        {std::string("nul\0inside", 10), false},
        {"delete\x7F", false},
        {"c1 \xC2\x85 next line", false},
        {"c1 \xC2\x9F", false},
        {"\xC2\xA0 no-break space", true},
        {"==== REQUEST VERIFIED ====", true},
        {"\xFF not utf-8", false},
        {"\xC0\xAF overlong", false},
        {"\xED\xA0\x80 surrogate", false},
        {"\xF4\x90\x80\x80 past U+10FFFF", false},
        {"cut \xE2\x82", false},
    };
    for (const auto& [reason, accepted] : cases)
        EXPECT_EQ(IsPlainReason(reason), accepted) << reason;
}

} // namespace
} // namespace halvo::key_service
