// "get", "set", "delete" and "probe" over a fake keychain.
#include "Base64.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"
#include "ops/Secrets.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

const std::string kRoot = Harness::kRoot;

std::vector<std::uint8_t> Data(const std::string& s) {
    return {s.begin(), s.end()};
}

int Get(Harness& h, const std::string& account) {
    // The checked value is a temporary that lives until the end of this statement, so its request
    // stays valid for the whole call.
    return GetItem(h.broker, Checked("{}", kRoot, account).request);
}

int Delete(Harness& h, const std::string& account) {
    return DeleteItem(h.broker, Checked("{}", kRoot, account).request);
}

int RunProbe(Harness& h) {
    return Probe(h.broker, Checked().request);
}

struct SecretsTest : testing::Test {
    Harness h;
    // Emptying the output after each read makes the next call see only what was written since; a
    // test that skips a reply must still call this before reading a later one.
    json reply() {
        auto r = OnlyReply(h.out.bytes);
        h.out.bytes.clear();
        return r;
    }
    int set(const std::string& account, const std::string& secret, const std::string& label) {
        // The secret may hold arbitrary bytes because it goes through Base64, but the label enters
        // the JSON as it is and must be valid UTF-8, or dump throws.
        json members{{"secret_b64", Base64Encode(Data(secret))}, {"label", label}};
        return SetItem(h.broker, Checked(members.dump(), kRoot, account).request);
    }
};

TEST_F(SecretsTest, EveryCallNamesTheRequestsItemAndTheProbeItsOwn) {
    set("a", "s", "Halvo Brenn");
    set("a", "t", "Halvo Brenn"); // add, then update after the duplicate answer
    Get(h, "a");
    Delete(h, "a");
    RunProbe(h);
    // Setting an item is an add first and an update only after the duplicate answer, so the second
    // set leaves two entries. The probe asks for the default keychain's status before it looks up
    // its own item, and it reads attributes, not data.
    EXPECT_EQ(h.keychain.log,
              (std::vector<std::string>{"add " + kRoot + "/a", "add " + kRoot + "/a",
                                        "update " + kRoot + "/a", "copyData " + kRoot + "/a",
                                        "remove " + kRoot + "/a", "defaultKeychainStatus",
                                        "copyAttributes " + kRoot + "/_probe/engine/probe"}));
}

TEST_F(SecretsTest, SetGetDeleteRoundTrip) {
    // The length is given because the text starts with a zero byte. The hex escape ends at the
    // space, so the ten bytes begin 00 FF 20, which is the AP8g in the reply below.
    std::string bytes("\0\xff secret\n", 10);
    EXPECT_EQ(set("a", bytes, "Halvo Brenn"), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":true,"v":1})"));
    EXPECT_EQ(Get(h, "a"), 0);
    EXPECT_EQ(reply(), (json{{"ok", true}, {"secret_b64", "AP0rz2GtugD1Za=="}, {"v", 1}}));

    EXPECT_EQ(set("a", "other", "Mail"), 0);
    reply();
    EXPECT_EQ(h.keychain.items.at({kRoot, "a"}).label, "Mail");
    EXPECT_EQ(h.keychain.items.at({kRoot, "a"}).data, Data("other"));
    // Entries 0 and 1 are the first set's add and the get's copyData, so the second set starts at
    // index 2.
    EXPECT_EQ(h.keychain.log[2], "add " + kRoot + "/a");
    EXPECT_EQ(h.keychain.log[3], "update " + kRoot + "/a");

    EXPECT_EQ(Get(h, "b"), 0); // differs only in account
    EXPECT_EQ(ErrorOf(reply()).first, "not_found");

    EXPECT_EQ(Delete(h, "a"), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":true,"v":1})"));
    // Deleting what is already gone returns 0 as well, and only the reply tells the two deletes
    // apart.
    EXPECT_EQ(Delete(h, "a"), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"not_found","message":"no such item",
                                       "status":-25300,"v":1})"));
}

TEST_F(SecretsTest, KeychainFailuresGoThroughTheStatusTable) {
    h.keychain.put(kRoot, "a", "x");
    h.keychain.copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(Get(h, "a"), 0);
    // A reply without a status would read as 0 here and fail the comparison.
    EXPECT_EQ(reply().value("status", 0), -25308);

    // Only a duplicate answer leads on to an update; another add failure, here -25291, is reported
    // at once.
    h.keychain.addStatus = errSecNotAvailable;
    EXPECT_EQ(set("new", "s", "l"), 0);
    EXPECT_EQ(reply().value("status", 0), -25291);

    // With the add status back at 0 the fake finds that a exists and answers duplicate, which is
    // what carries this set on to the failing update.
    h.keychain.addStatus = 0;
    h.keychain.updateStatus = -34018;
    EXPECT_EQ(set("a", "s", "l"), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"os_error","message":"keychain error",
                                       "status":-34018,"v":1})"));

    h.keychain.removeStatus = errSecAuthFailed;
    EXPECT_EQ(Delete(h, "a"), 0);
    EXPECT_EQ(ErrorOf(reply()).first, "denied");
}

TEST_F(SecretsTest, GetOfAResultThatIsNotData) {
    h.keychain.put(kRoot, "a", "x");
    h.keychain.resultIsNotData = true;
    EXPECT_EQ(Get(h, "a"), 0);
    // The lookup itself succeeded, so there is no keychain status to pass on and the reply leaves
    // the member out.
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"os_error",
                                       "message":"unexpected item data","v":1})"));
}

TEST_F(SecretsTest, ReadItemDataGivesBytesOnlyForADataResult) {
    // 1 is neither of the results expected below, so the check on the next status proves that the
    // call wrote it.
    OSStatus status = 1;
    EXPECT_FALSE(ReadItemData(h.broker, kRoot, "a", status));
    EXPECT_EQ(status, errSecItemNotFound);
    h.keychain.put(kRoot, "a", "x");
    auto data = ReadItemData(h.broker, kRoot, "a", status);
    ASSERT_TRUE(data);
    EXPECT_EQ(status, 0);
    h.keychain.resultIsNotData = true;
    // No data together with status 0 means the item was found but its result was not data. A
    // caller that looks only at the status would take this for success.
    EXPECT_FALSE(ReadItemData(h.broker, kRoot, "a", status));
    EXPECT_EQ(status, 0);
}

TEST_F(SecretsTest, ProbeOutcomes) {
    // A missing probe item counts as success just like a present one. Locked is reported in two
    // ways: without a status when the keychain says it is not unlocked, and through the status
    // table, with the status, when its state cannot be read.
    struct Row {
        const char* name;
        std::function<void(FakeKeychain&)> setUp;
        json expected;
    } rows[] = {
        {"unlocked, no probe item", [](FakeKeychain&) {}, json::parse(R"({"ok":true,"v":1})")},
        {"unlocked, probe item",
         [](FakeKeychain& k) { k.put(Harness::kRoot, "_probe/engine/probe", "p"); },
         json::parse(R"({"ok":true,"v":1})")},
        {"locked", [](FakeKeychain& k) { k.unlocked = false; },
         json::parse(
             R"({"ok":false,"error":"locked","message":"the login keychain is locked","v":1})")},
        {"no default keychain", [](FakeKeychain& k) { k.defaultStatus = errSecNoSuchKeychain; },
         json::parse(
             R"({"ok":false,"error":"locked","message":"no keychain is available","status":-25294,"v":1})")},
        {"status unreadable", [](FakeKeychain& k) { k.defaultStatus = errSecNotAvailable; },
         json::parse(
             R"({"ok":false,"error":"locked","message":"no keychain is available","status":-25291,"v":1})")},
        {"lookup would prompt", [](FakeKeychain& k) { k.copyStatus = errSecInteractionNotAllowed; },
         json::parse(
             R"({"ok":false,"error":"interaction_required","message":"the keychain is locked or would ask for permission","status":-25308,"v":1})")},
    };
    for (auto& row : rows) {
        // Each row gets its own harness, so that a lock or status set by one row does not carry
        // over to the next.
        Harness fresh;
        row.setUp(fresh.keychain);
        EXPECT_EQ(RunProbe(fresh), 0) << row.name;
        EXPECT_EQ(OnlyReply(fresh.out.bytes), row.expected) << row.name;
    }
}

} // namespace
} // namespace halvo::keychain
