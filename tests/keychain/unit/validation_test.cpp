// Parsing, validation and dispatch of one request, over fakes of the ports.
#include "Base64.h"
#include "Request.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"

#include <gtest/gtest.h>
#include <string>

namespace halvo::keychain {
namespace {

using fakes::ErrorOf;
using fakes::FakeApprovalKeys;
using fakes::Harness;
using fakes::OnlyReply;

const std::string kRoot = Harness::kRoot;
// The approve tests compare the signed message with this text byte for byte, so it must reach the
// signer exactly as sent.
const std::string kChallenge = R"({"purpose":"halvo.task-permission.v1"})";

std::string B64(const std::string& bytes) {
    return Base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// n counts copies of the unit, not bytes or code units: 128 copies of the emoji are 512 bytes of
// UTF-8 but 256 UTF-16 code units.
std::string Units(std::size_t n, const std::string& unit = "a") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

// {"v":1, <members>}
std::string Req(const std::string& members) {
    // A v among the members comes after this one and wins as the last of duplicate keys; one
    // refusal row uses that to send the version as a string.
    return "{\"v\":1," + members + "}";
}

// An op with a valid service and account, then the given members.
std::string Op(const std::string& op, const std::string& more = "") {
    // The pieces are joined as raw JSON text without escaping, so callers write their own quotes.
    // The comma is added only when members follow, since a trailing one would make the whole text
    // invalid.
    return Req("\"op\":\"" + op + "\",\"service\":\"" + kRoot + "\",\"account\":\"acct\"" +
               (more.empty() ? "" : "," + more));
}

std::string Approve(const std::string& more) {
    return Op("approve", "\"kind\":\"presence\",\"message_b64\":\"" + B64(kChallenge) +
                             "\",\"reason\":\"Allow the task\"" + (more.empty() ? "" : "," + more));
}

int Handle(Harness& h, const std::string& text) {
    // HandleRequest overwrites the buffer it is given, so it gets a copy and the row's text stays
    // whole for failure messages.
    Bytes request(text.begin(), text.end());
    return HandleRequest(h.broker, request);
}

struct Refusal {
    std::string request;
    std::string message;
};

// Text that does not parse gets this message too, as do an empty request and a second value after
// the object.
const std::string kNotObject = "the request is not a JSON object";
// The version is cut to a whole number before it is compared: 0.99 becomes 0 and is refused, while
// 1.7 becomes 1 and passes. true counts as 1 and false as 0, but a string, null or array is
// refused.
const std::string kVersion = "unsupported protocol version";
// A service is the root itself or the root, a dot and one more part. The rows refuse an empty
// part, capitals, an underscore, a second dot and a non-ASCII letter, while mail-2 passes. The
// whole name may have 64 characters: a part of 63 minus the root's length, plus the dot, just
// fits, and one more is refused.
const std::string kService = "service is not allowed";
// The length is counted in UTF-16 code units, 1 to 256. 128 emoji fill it exactly, so adding a
// single letter makes 257 and is refused. Control characters up to U+001F and U+007F are refused,
// but U+0085 and an unpaired surrogate pass.
const std::string kAccount = "account is invalid";
// The limit applies to the decoded bytes: 4096 pass and 4097 do not. Base64 has to be padded and
// free of line breaks, so e30= is accepted where e30 is not.
const std::string kMessage = "message_b64 is missing or invalid";
// A raw line break inside the string already breaks the JSON and gives kNotObject; the escaped
// form gets through the reader and is refused here as Base64. Decoded secrets may have up to 16384
// bytes.
const std::string kSecret = "secret_b64 is missing or invalid";

// The rows also fix the order of the checks. frobnicate without a service fails on the service,
// and only with a valid service and account does it become an unknown op. For approve, a missing
// kind is reported before an empty message, and a bad message before a missing reason. Probe with
// a capital is not the probe op, so it needs a service like the others.
const Refusal kRefusals[] = {
    Refusal{"", kNotObject}, Refusal{"  \n", kNotObject}, Refusal{"[]", kNotObject},
    Refusal{"1", kNotObject}, Refusal{"\"x\"", kNotObject}, Refusal{"null", kNotObject},
    Refusal{"{\"v\":1,\"op\":\"probe\"", kNotObject},
    Refusal{"{\"v\":1,\"op\":\"probe\"}{}", kNotObject}, Refusal{"{\"op\":\"probe\"}", kVersion},
    Refusal{Req("\"v\":\"1\",\"op\":\"probe\""), kVersion},
    Refusal{"{\"v\":2,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":0,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":0.99,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":-1,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":false,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":null,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":[1],\"op\":\"probe\"}", kVersion},
    // Outside the 32-bit range: refused rather than wrapped onto 1.
    Refusal{"{\"v\":4294967297,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":-4294967295,\"op\":\"probe\"}", kVersion},
    Refusal{"{\"v\":1e300,\"op\":\"probe\"}", kVersion}, Refusal{"{\"v\":1}", "op is missing"},
    Refusal{Req("\"op\":7"), "op is missing"}, Refusal{Req("\"op\":null"), "op is missing"},
    Refusal{Req("\"op\":\"frobnicate\""), kService},
    Refusal{Req("\"op\":\"Probe\",\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".\",\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".Mail\",\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".my_mail\",\"account\":\"a\""),
            kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".a.b\",\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "x\",\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".\\u00e9\",\"account\":\"a\""),
            kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"Org.example.halvo.brenn\",\"account\":\"a\""),
            kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "." + Units(64 - kRoot.size()) +
                "\",\"account\":\"a\""),
            kService},
    Refusal{Req("\"op\":\"get\",\"service\":7,\"account\":\"a\""), kService},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\""), kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"\""), kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"" + Units(257) + "\""),
            kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"" + Units(128, "😀") +
                "a\""),
            kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"a\\tb\""), kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"a\\u007fb\""),
            kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"\\u001f\""), kAccount},
    Refusal{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":[\"a\"]"), kAccount},
    Refusal{Op("frobnicate"), "unknown op"}, Refusal{Op("GET"), "unknown op"},
    Refusal{Op("approve", "\"message_b64\":\"\""), "kind is invalid"},
    Refusal{Op("approve", "\"kind\":\"Biometric\""), "kind is invalid"},
    Refusal{Op("approval_key", "\"kind\":\"face\""), "kind is invalid"},
    Refusal{Op("approval_key", "\"kind\":null"), "kind is invalid"},
    Refusal{Op("approve", "\"kind\":\"presence\",\"reason\":\"r\""), kMessage},
    Refusal{Op("approve", "\"kind\":\"presence\",\"message_b64\":\"\",\"reason\":\"r\""), kMessage},
    Refusal{Op("approve", "\"kind\":\"biometric\",\"message_b64\":\"e30=\\n\""), kMessage},
    Refusal{Op("approve", "\"kind\":\"biometric\",\"message_b64\":\"e30\""), kMessage},
    Refusal{Op("approve", "\"kind\":\"biometric\",\"message_b64\":\"" +
                              B64(std::string(4097, '{')) + "\",\"reason\":\"r\""),
            kMessage},
    Refusal{Op("approve", "\"kind\":\"presence\",\"message_b64\":7"), kMessage},
    Refusal{Op("approve", "\"kind\":\"presence\",\"message_b64\":\"e30=\""), "reason is invalid"},
    Refusal{Op("approve", "\"kind\":\"presence\",\"message_b64\":\"e30=\",\"reason\":\"\""),
            "reason is invalid"},
    Refusal{Op("approve",
               "\"kind\":\"presence\",\"message_b64\":\"e30=\",\"reason\":\"" + Units(201) + "\""),
            "reason is invalid"},
    Refusal{
        Op("approve", "\"kind\":\"presence\",\"message_b64\":\"e30=\",\"reason\":\"two\\nlines\""),
        "reason is invalid"},
    Refusal{Op("set"), kSecret}, Refusal{Op("set", "\"secret_b64\":\"\""), kSecret},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\",\"label\":null"), "label is invalid"},
    Refusal{Op("set", "\"secret_b64\":\"" + B64(std::string(16385, 's')) + "\""), kSecret},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\r\n\""), kNotObject},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\\r\\n\""), kSecret},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV\""), kSecret},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\",\"label\":\"\""), "label is invalid"},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\",\"label\":\"" + Units(129) + "\""),
            "label is invalid"},
    Refusal{Op("set", "\"secret_b64\":\"c2VjcmV0\",\"label\":\"a\\u0001\""), "label is invalid"}};

TEST(Validation, RefusalRepliesInvalidRequestAndTouchesNothing) {
    for (const Refusal& row : kRefusals) {
        // Only the first 200 bytes are shown, because some rows carry a secret or message of many
        // thousand characters.
        SCOPED_TRACE(row.request.substr(0, 200));
        Harness h;
        // An item is in place under the account most rows name, so an operation that ran despite
        // the refusal would have something to find and would leave its mark in the log.
        h.keychain.put(kRoot, "acct", FakeApprovalKeys::token(1, ApprovalKind::Presence));
        // 2 marks a request that was refused before its operation ran; an operation that ran and
        // failed in the keychain returns 0.
        EXPECT_EQ(Handle(h, row.request), 2);
        auto reply = OnlyReply(h.out.bytes);
        EXPECT_EQ(ErrorOf(reply), std::make_pair(std::string("invalid_request"), row.message));
        EXPECT_FALSE(reply.contains("status"));
        EXPECT_TRUE(h.keychain.log.empty());
        EXPECT_EQ(h.keys.calls, 0);
        EXPECT_EQ(h.lock.taken, 0);
    }
}

struct Accepted {
    std::string request;
    std::string firstKeychainCall; // empty: the op calls no keychain item operation
};

// Members an op does not use are not checked: probe takes a numeric service and an empty account,
// and get takes a numeric secret_b64. The unpaired surrogate in the account reaches the keychain
// as the three bytes ED A0 80. Both approval ops start by reading the stored item.
const Accepted kAccepted[] = {
    Accepted{"{\"v\":1,\"op\":\"probe\"}", "defaultKeychainStatus"},
    Accepted{"{\"v\":1.0,\"op\":\"probe\"}", "defaultKeychainStatus"},
    Accepted{"{\"v\":1.7,\"op\":\"probe\"}", "defaultKeychainStatus"},
    Accepted{"{\"v\":true,\"op\":\"probe\"}", "defaultKeychainStatus"},
    Accepted{"{\"op\":\"probe\",\"v\":1,\"service\":7,\"account\":\"\"}", "defaultKeychainStatus"},
    Accepted{"{\"v\":1,\"op\":\"biometry_status\"}", ""},
    Accepted{Op("get", "\"secret_b64\":5,\"kind\":0"), "copyData " + kRoot + "/acct"},
    Accepted{Req("\"op\":\"get\",\"service\":\"" + kRoot + ".mail-2\",\"account\":\"a\""),
             "copyData " + kRoot + ".mail-2/a"},
    Accepted{Req("\"op\":\"get\",\"service\":\"" + kRoot + "." + Units(63 - kRoot.size(), "-") +
                 "\",\"account\":\"a\""),
             "copyData " + kRoot + "." + Units(63 - kRoot.size(), "-") + "/a"},
    Accepted{Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"" + Units(256) + "\""),
             "copyData " + kRoot + "/" + Units(256)},
    Accepted{
        Req("\"op\":\"get\",\"service\":\"" + kRoot + "\",\"account\":\"" + Units(128, "😀") + "\""),
        "copyData " + kRoot + "/" + Units(128, "😀")},
    Accepted{Req("\"op\":\"get\",\"service\":\"" + kRoot +
                 "\",\"account\":\"caf\\u00e9 \\u0085\\ud800\""),
             "copyData " + kRoot + "/café \u0085\xED\xA0\x80"},
    Accepted{Op("delete"), "remove " + kRoot + "/acct"},
    Accepted{Op("set", "\"secret_b64\":\"c2VjcmV0\""), "add " + kRoot + "/acct"},
    Accepted{Op("approval_key", "\"kind\":\"biometric\""), "copyData " + kRoot + "/acct"},
    Accepted{Approve(""), "copyData " + kRoot + "/acct"}};

TEST(Validation, AcceptedRequestReachesItsOperation) {
    for (const Accepted& row : kAccepted) {
        SCOPED_TRACE(row.request.substr(0, 200));
        Harness h;
        h.keychain.put(kRoot, "acct", FakeApprovalKeys::token(1, ApprovalKind::Presence));
        // Rows that name another account or service find no item, and that still counts as
        // handled: the result is 0.
        EXPECT_EQ(Handle(h, row.request), 0);
        auto reply = OnlyReply(h.out.bytes);
        if (row.firstKeychainCall.empty()) {
            EXPECT_TRUE(h.keychain.log.empty());
            // With no keychain call to look at, the biometry member is the sign that the right
            // operation ran.
            EXPECT_TRUE(reply.contains("biometry"));
        } else {
            // This has to stop the test, because calling front on an empty log is undefined.
            ASSERT_FALSE(h.keychain.log.empty());
            // Only the first call is compared, as more may follow: the set row finds acct in place
            // and goes on to an update.
            EXPECT_EQ(h.keychain.log.front(), row.firstKeychainCall);
        }
    }
}

TEST(Dispatch, SetPassesTheDecodedSecretAndTheLabelOrItsDefault) {
    Harness h;
    EXPECT_EQ(Handle(h, Op("set", "\"secret_b64\":\"" + B64(std::string("\0\1se", 4)) + "\"")), 0);
    // The reference is read again after the second set, so it depends on the fake updating the
    // entry in place instead of replacing it.
    auto& item = h.keychain.items.at({kRoot, "acct"});
    EXPECT_EQ(std::string(item.data.begin(), item.data.end()), std::string("\0\1se", 4));
    EXPECT_EQ(item.label, "Halvo Brenn");

    std::string big(16384, 'x');
    // Secret and label are both at their limits here. The label is sent as 128 escapes, six
    // characters each, yet counts as 128 code units and is stored as 256 bytes of UTF-8.
    EXPECT_EQ(Handle(h, Op("set", "\"secret_b64\":\"" + B64(big) + "\",\"label\":\"" +
                                      Units(128, "\\u00e9") + "\"")),
              0);
    EXPECT_EQ(item.data.size(), 16384u);
    EXPECT_EQ(item.label, Units(128, "é"));
}

TEST(Dispatch, ApprovePassesMessageReasonAndClampedTimeout) {
    struct Row {
        // This is a whole JSON member, or empty to leave the timeout out.
        std::string timeout;
        // Numbers are clamped to 5 through 120 seconds, so 500 gives 120 and -3 gives 5, while 7.5
        // keeps its fraction. true counts as 1 and is raised to 5. A missing, null or string
        // timeout gives the default of 60.
        double seconds;
    } rows[] = {{"", 60},
                {"\"timeout_s\":1", 5},
                {"\"timeout_s\":500", 120},
                {"\"timeout_s\":\"30\"", 60},
                {"\"timeout_s\":7.5", 7.5},
                {"\"timeout_s\":null", 60},
                {"\"timeout_s\":true", 5},
                {"\"timeout_s\":-3", 5},
                {"\"timeout_s\":119.999", 119.999}};
    for (const Row& row : rows) {
        Harness h;
        h.keychain.put(kRoot, "acct", FakeApprovalKeys::token(1, ApprovalKind::Presence));
        EXPECT_EQ(Handle(h, Approve(row.timeout)), 0) << row.timeout;
        // Exactly one timer is expected for each approval, and the test must stop here if there is
        // none, since the next check indexes the list.
        ASSERT_EQ(h.timer.delays.size(), 1u) << row.timeout;
        // The delay is counted in nanoseconds, so 7.5 seconds is 7500000000.
        EXPECT_EQ(h.timer.delays[0].count(), static_cast<std::int64_t>(row.seconds * 1e9))
            << row.timeout;
        ASSERT_EQ(h.keys.signedMessages.size(), 1u);
        EXPECT_EQ(h.keys.signedMessages[0], kChallenge);
        EXPECT_EQ(h.keys.reasons.back(), "Allow the task");
    }
}

TEST(Dispatch, ApproveTakesAMessageOfExactly4096Bytes) {
    std::string challenge = R"({"purpose":"halvo.task-permission.v1","pad":")";
    // The 2 leaves room for the closing quote and brace. The opening is 45 characters long, so
    // 4049 letters of padding bring the total to 4096.
    challenge += std::string(4096 - challenge.size() - 2, 'p') + "\"}";
    // Should the opening text change and the sum go wrong, this stops the test before it passes
    // with a size that is not the limit.
    ASSERT_EQ(challenge.size(), 4096u);
    Harness h;
    h.keychain.put(kRoot, "acct", FakeApprovalKeys::token(1, ApprovalKind::Presence));
    std::string request = Op("approve", "\"kind\":\"biometric\",\"message_b64\":\"" +
                                            B64(challenge) + "\",\"reason\":\"r\"");
    EXPECT_EQ(Handle(h, request), 0);
    ASSERT_EQ(h.keys.signedMessages.size(), 1u);
    EXPECT_EQ(h.keys.signedMessages[0], challenge);
}

TEST(Dispatch, WipesTheRequestRightAfterParsing) {
    // One request is valid and the other fails to parse, so the wipe is checked on both paths.
    for (const std::string& text :
         {Op("set", "\"secret_b64\":\"c2VjcmV0\""), std::string("[oops")}) {
        Harness h;
        Bytes request(text.begin(), text.end());
        HandleRequest(h.broker, request);
        // Neither text contains a zero byte, so the count equals the text's length only if each
        // byte was overwritten and the buffer kept its size.
        EXPECT_EQ(std::count(request.begin(), request.end(), 0), static_cast<long>(text.size()));
    }
}

} // namespace
} // namespace halvo::keychain
