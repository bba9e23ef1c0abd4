// The reply envelope and the keychain status table.
#include "Reply.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using fakes::OnlyReply;
using fakes::StringOutput;

TEST(Reply, AddsVersionReplacingAnyGivenOneAndFlushes) {
    StringOutput out;
    Reply(out, {{"v", std::int32_t{7}}, {"ok", true}, {"note", std::string("a\"b\\c\n")}});
    EXPECT_EQ(out.bytes, "{\"v\":1,\"ok\":true,\"note\":\"a\\\"b\\\\c\\u000a\"}\n");
    EXPECT_EQ(out.flushes, 1);
    EXPECT_EQ(OnlyReply(out.bytes)["note"], "a\"b\\c\n");
}

TEST(Fail, WithoutStatusHasExactlyFourMembers) {
    StringOutput out;
    // A status of 0 means there is none to report, so the reply has no status member. The objects
    // are compared as parsed JSON, where member order does not matter.
    Fail(out, "denied", 0, "only Halvo Brenn itself may use its keychain items");
    auto reply = OnlyReply(out.bytes);
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":false,"error":"denied","v":1,
        "message":"only Halvo Brenn itself may use its keychain items"})"));
}

struct StatusRow {
    std::int32_t status;
    const char* error;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const StatusRow& row, std::ostream* os) {
    *os << row.status;
}

class FailStatusTable : public testing::TestWithParam<StatusRow> {};

TEST_P(FailStatusTable, MapsTheStatusAndKeepsIt) {
    const StatusRow& row = GetParam();
    StringOutput out;
    // The return value is 0 for every row, even though each reply says ok is false; the failure is
    // told in the reply alone.
    EXPECT_EQ(FailStatus(out, row.status), 0);
    auto reply = OnlyReply(out.bytes);
    nlohmann::json expected = {
        {"ok", false}, {"error", row.error}, {"message", row.message}, {"v", 1}};
    if (row.status != 0) expected["status"] = row.status;
    EXPECT_EQ(reply, expected);
}

// Statuses without a row of their own in the mapping, such as -25299 and 1, come out as os_error,
// and so does 0. The lowest 32-bit value is written as a subtraction because 2147483648 does not
// fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailStatusTable,
    testing::Values(StatusRow{-25308, "interaction_required",
                              "the keychain is locked or would ask for permission"},
                    StatusRow{-25300, "not_found", "no such item"},
                    StatusRow{-25294, "locked", "no keychain is available"},
                    StatusRow{-25293, "denied", "access denied"},
                    StatusRow{-25291, "locked", "no keychain is available"},
                    StatusRow{-128, "denied", "access denied"},
                    StatusRow{-50, "invalid_request", "the keychain rejected the request"},
                    StatusRow{-25299, "os_error", "keychain error"},
                    StatusRow{-2147483647 - 1, "os_error", "keychain error"},
                    StatusRow{1, "os_error", "keychain error"},
                    StatusRow{0, "os_error", "keychain error"}));

} // namespace
} // namespace halvo::keychain
