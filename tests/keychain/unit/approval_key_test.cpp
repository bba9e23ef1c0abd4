// "approval_key": made once, then answered from the stored token data.
#include "Base64.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"
#include "ops/ApprovalKey.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

// Runs the approval-key operation against fake keychain, lock and key hardware, and checks both
// the reply and what is left in the store. A call looks up the item under kRoot and "acct", tries
// to open its data as a key, and makes and stores a new key when there is no item or its data
// opens none. Replies go into the harness's output buffer, where OnlyReply parses them. The fake
// numbers the keys it makes from 1, so an id in an expected value tells which key was answered.
const std::string kRoot = Harness::kRoot;

std::string PointB64(int id) {
    std::string p = FakeApprovalKeys::point(id);
    return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
}

// Returns the exit status, which is 0 for a failure reply as well; tests have to look at the
// reply's "ok" or "error" to tell the outcomes apart.
int MakeKey(Harness& h, ApprovalKind kind) {
    return ApprovalKey(h.broker, Checked("{}", kRoot, "acct", kind).request);
}

struct ApprovalKeyTest : testing::Test {
    Harness h;
    // Clears the output first, because OnlyReply is to find a single reply and some tests call
    // twice on one harness.
    json call(ApprovalKind kind) {
        h.out.bytes.clear();
        EXPECT_EQ(MakeKey(h, kind), 0);
        return OnlyReply(h.out.bytes);
    }
    // Throws when the item is missing, which gtest reports as a failure of the test. The reference
    // is into the fake's map, so fetch it again after the items change.
    const FakeItem& item() { return h.keychain.items.at({kRoot, "acct"}); }
};

TEST_F(ApprovalKeyTest, FirstCallMakesAndStoresTheKeySecondAnswersIt) {
    auto first = call(ApprovalKind::Presence);
    EXPECT_EQ(first,
              (json{{"ok", true}, {"public_key_b64", PointB64(1)}, {"created", true}, {"v", 1}}));
    // Padded Base64 turns each started group of 3 bytes into 4 characters: the 65 bytes of an
    // uncompressed P-256 point make 22 groups, hence 88.
    EXPECT_EQ(first["public_key_b64"].get<std::string>().size(), 88u);
    EXPECT_EQ(item().label, "Halvo Brenn approval key");
    // The item holds the key's token, not the public half that the reply carries.
    EXPECT_EQ(std::string(item().data.begin(), item().data.end()),
              FakeApprovalKeys::token(1, ApprovalKind::Presence));
    EXPECT_EQ(h.keys.kindsMade, std::vector<ApprovalKind>{ApprovalKind::Presence});
    // Taken for the whole call, and let go by its end.
    EXPECT_EQ(h.lock.taken, 1);
    // A lock still held here would block the next broker run that wants it.
    EXPECT_EQ(h.lock.held, 0);

    // Another kind does not replace the existing key.
    auto second = call(ApprovalKind::Biometric);
    // The request asked for Biometric, yet the answer is key 1 with "created" false: the kind
    // matters only when a key is made.
    EXPECT_EQ(second,
              (json{{"ok", true}, {"public_key_b64", PointB64(1)}, {"created", false}, {"v", 1}}));
    EXPECT_EQ(h.keys.keysMade, 1);
    EXPECT_EQ(h.lock.taken, 2);
}

// Replacement changes the data of the existing item, so a label given to it earlier survives,
// while the kind comes from the new request.
TEST_F(ApprovalKeyTest, DataThatOpensNoKeyIsReplacedKeepingTheLabel) {
    h.keychain.put(kRoot, "acct", "a secret written by set", "Mail password");
    auto reply = call(ApprovalKind::Biometric);
    EXPECT_EQ(reply.value("created", false), true);
    EXPECT_EQ(h.keys.kindsMade, std::vector<ApprovalKind>{ApprovalKind::Biometric});
    EXPECT_EQ(item().label, "Mail password");
    EXPECT_EQ(std::string(item().data.begin(), item().data.end()),
              FakeApprovalKeys::token(1, ApprovalKind::Biometric));
}

TEST_F(ApprovalKeyTest, AfterDeleteANewKeyIsMade) {
    call(ApprovalKind::Presence);
    // Empties the store directly but leaves the fake's key counter alone, so the next key gets id
    // 2 and cannot be mistaken for the first.
    h.keychain.items.clear();
    auto reply = call(ApprovalKind::Presence);
    EXPECT_EQ(reply.value("public_key_b64", ""), PointB64(2));
    EXPECT_EQ(reply.value("created", false), true);
}

// The rows fail at successive steps: lookup, making the key, exporting its two halves, storing.
// Whichever step fails, no item may remain, since a later call would answer from it.
TEST_F(ApprovalKeyTest, FailuresAndWhatTheyLeaveBehind) {
    struct Row {
        const char* name;
        std::function<void(Harness&)> setUp;
        json expected;
    } rows[] = {
        {"lookup would prompt",
         [](Harness& x) { x.keychain.copyStatus = errSecInteractionNotAllowed; },
         json::parse(
             R"({"ok":false,"error":"interaction_required","message":"the keychain is locked or would ask for permission","status":-25308,"v":1})")},
        {"no key hardware", [](Harness& x) { x.keys.hardware = false; },
         json::parse(
             R"({"ok":false,"error":"no_secure_enclave","message":"this Mac has no usable Secure Enclave","v":1})")},
        {"no token data", [](Harness& x) { x.keys.exportsToken = false; },
         json::parse(R"({"ok":false,"error":"os_error","message":"key export failed","v":1})")},
        {"no public key", [](Harness& x) { x.keys.exportsPublicKey = false; },
         json::parse(R"({"ok":false,"error":"os_error","message":"key export failed","v":1})")},
        {"store refused", [](Harness& x) { x.keychain.addStatus = errSecAuthFailed; },
         json::parse(
             R"({"ok":false,"error":"denied","message":"access denied","status":-25293,"v":1})")},
    };
    for (auto& row : rows) {
        // A fresh harness for each row keeps one row's switched-off hardware or error status from
        // reaching the next.
        Harness x;
        row.setUp(x);
        EXPECT_EQ(MakeKey(x, ApprovalKind::Biometric), 0) << row.name;
        EXPECT_EQ(OnlyReply(x.out.bytes), row.expected) << row.name;
        EXPECT_TRUE(x.keychain.items.empty()) << row.name;
    }
}

// The host registered the stored key's public half: a key that could not be
// checked now is never replaced, only data that opens no key is.
TEST_F(ApprovalKeyTest, AStoredKeyIsReplacedOnlyWhenItsDataOpensNoKey) {
    // The fake keychain itself works in these rows; the -25291 status is how the operation words a
    // refusal that came from opening the key.
    const json tryAgain = json::parse(
        R"({"ok":false,"error":"locked","message":"no keychain is available","status":-25291,"v":1})");
    const json noEnclave = json::parse(
        R"({"ok":false,"error":"no_secure_enclave","message":"this Mac has no usable Secure Enclave","v":1})");
    struct Row {
        Refusal refusal;
        std::optional<json> expected; // none: a new key replaces the stored one
    } rows[] = {
        {Refusal::TryAgain, tryAgain},           {Refusal::CallerRefused, tryAgain},
        {Refusal::KeyUnusable, tryAgain},        {Refusal::NoHardware, noEnclave},
        {Refusal::NotThisMachine, std::nullopt},
    };
    // Id 7 differs from id 1, which a newly made key would get, so the comparisons below can tell
    // a kept key from a replaced one.
    const std::string stored = FakeApprovalKeys::token(7, ApprovalKind::Presence);
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.refusal));
        Harness x;
        x.keychain.put(kRoot, "acct", stored, "Halvo Brenn approval key");
        x.keys.openRefusal = row.refusal;
        EXPECT_EQ(MakeKey(x, ApprovalKind::Biometric), 0);
        json reply = OnlyReply(x.out.bytes);
        const FakeItem& kept = x.keychain.items.at({kRoot, "acct"});
        // The stored token is tried exactly once; a refusal to open it is not retried within the
        // call.
        EXPECT_EQ(x.keys.opened, std::vector<std::string>{stored});
        if (row.expected) {
            EXPECT_EQ(reply, *row.expected);
            EXPECT_EQ(std::string(kept.data.begin(), kept.data.end()), stored);
            EXPECT_EQ(kept.label, "Halvo Brenn approval key");
            EXPECT_EQ(x.keys.keysMade, 0);
            // The one lookup is the whole keychain traffic: nothing was added, updated or deleted,
            // not even with the same bytes.
            EXPECT_EQ(x.keychain.log, std::vector<std::string>{"copyData " + kRoot + "/acct"});
        } else {
            // Only NotThisMachine gets here. The token changes from key 7, Presence, to key 1,
            // Biometric.
            EXPECT_EQ(reply.value("created", false), true) << reply;
            EXPECT_EQ(std::string(kept.data.begin(), kept.data.end()),
                      FakeApprovalKeys::token(1, ApprovalKind::Biometric));
        }
    }
}

TEST_F(ApprovalKeyTest, UpdateAfterDuplicateFailureIsReported) {
    // "junk" opens no key, so a new one is made and has to go into the item that already exists,
    // which is the update made to fail here.
    h.keychain.put(kRoot, "acct", "junk");
    h.keychain.updateStatus = errSecNotAvailable;
    auto reply = call(ApprovalKind::Presence);
    EXPECT_EQ(reply.value("status", 0), errSecNotAvailable);
    // A failed update leaves the old data in place, and the caller gets the status instead of a
    // public key that was never stored.
    EXPECT_EQ(std::string(item().data.begin(), item().data.end()), "junk");
}

} // namespace
} // namespace halvo::keychain
