// The Secret Service keychain on its own, against GNOME Keyring on a private
// session bus: item identity, the duplicate and missing answers, names D-Bus
// cannot carry, and every way the service can be missing. GLib keeps one
// session connection per process, so every test that reaches the service
// shares one session; the locked and empty keyrings are tested end to end,
// one broker process at a time.
#include "platform/secret_service/SecretServiceKeychain.h"
#include "session_tools.h"
#include "support/keyring_session.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace halvo::keychain;
using halvo::test::KeyringOptions;
using halvo::test::KeyringSession;
using halvo::test::LabelOf;
using halvo::test::Timed;
using secret_service::SecretServiceKeychain;

ItemQuery Query(const std::string& service, const std::string& account) {
    return ItemQuery{service, account};
}

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The optional starts empty and the status travels through the reference, so a caller can check
// the two apart: a miss has to give both errSecItemNotFound and no data. The status has no meaning
// before this call returns, so tests check it in a later statement.
std::optional<Bytes> Read(Keychain& keychain, const ItemQuery& query, OSStatus& status) {
    std::optional<Bytes> data;
    status = keychain.copyMatchingData(query, data);
    return data;
}

// Every port operation once, with the statuses they gave.
struct AllAnswers {
    // AskEverything fills these by position, so their order has to match the order of its calls.
    OSStatus get, attributes, add, update, remove, defaultKeychain;
};

AllAnswers AskEverything(Keychain& keychain) {
    auto q = Query("org.example.halvo.brenn", "a");
    Bytes secret = B("s");
    std::optional<Bytes> data;
    bool unlocked = false;
    // Elements of a braced list are evaluated left to right, so add runs before update and update
    // before remove, as they would on a working keychain.
    return {keychain.copyMatchingData(q, data),
            keychain.copyMatchingAttributes(q),
            keychain.add(q, secret, "L"),
            keychain.update(q, {secret, "L"}),
            keychain.remove(q),
            keychain.defaultKeychainStatus(unlocked)};
}

// The keychain reaches the bus its environment names, as in the broker.
void UseBus(const std::optional<std::string>& address) {
    // No value and an empty string are different cases: the first removes the variable, the second
    // sets it to nothing. The change holds for the whole process until the next call, so each test
    // names its bus before it asks the keychain anything.
    if (address)
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The keyring outlives each single test, while the keychain object is new for every one. An item
// left behind stays visible to the tests that follow, so tests remove what they add through the
// keychain and use service names that keep them apart.
class SecretServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() { session = new KeyringSession(); }
    // GoogleTest builds the fixture, keychain included, before it calls SetUp; the address is
    // therefore set after construction but before the first request.
    void SetUp() override { UseBus(session->busAddress()); }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    static KeyringSession* session;
    SecretServiceKeychain keychain;
};
KeyringSession* SecretServiceTest::session = nullptr;

TEST_F(SecretServiceTest, AddReadUpdateRemove) {
    auto q = Query("org.example.halvo.brenn.roundtrip", "person@example.org");
    // Zero bytes at the start, in the middle and at the end, and a 255 that is not valid UTF-8:
    // handling the secret as a C string would cut it to nothing, and handling it as text would
    // refuse or change it.
    Bytes secret = {0, 1, 2, 0, 255, 0};
    EXPECT_EQ(keychain.add(q, secret, "First"), errSecSuccess);
    OSStatus status;
    EXPECT_EQ(Read(keychain, q, status), secret);
    EXPECT_EQ(status, errSecSuccess);
    EXPECT_EQ(keychain.copyMatchingAttributes(q), errSecSuccess);
    EXPECT_EQ(LabelOf(*session, q.service, q.account), "First");

    // Both the secret and the label differ from the stored ones, and the read that follows must
    // still give the first secret.
    EXPECT_EQ(keychain.add(q, B("other"), "Other"), errSecDuplicateItem);
    EXPECT_EQ(Read(keychain, q, status), secret) << "a refused add changes nothing";

    EXPECT_EQ(keychain.update(q, {B("second"), std::string("Second")}), errSecSuccess);
    EXPECT_EQ(Read(keychain, q, status), B("second"));
    EXPECT_EQ(LabelOf(*session, q.service, q.account), "Second");
    // Without a label, update replaces the secret and leaves the label alone, so "Second" has to
    // survive the change to "third".
    EXPECT_EQ(keychain.update(q, {B("third"), std::nullopt}), errSecSuccess);
    EXPECT_EQ(LabelOf(*session, q.service, q.account), "Second");

    EXPECT_EQ(keychain.remove(q), errSecSuccess);
    // Removing twice tells a real deletion from a call that merely reports success; the reads and
    // the update after it must agree that the item is gone.
    EXPECT_EQ(keychain.remove(q), errSecItemNotFound);
    EXPECT_EQ(Read(keychain, q, status), std::nullopt);
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatchingAttributes(q), errSecItemNotFound);
    EXPECT_EQ(keychain.update(q, {B("x"), std::nullopt}), errSecItemNotFound);
}

TEST_F(SecretServiceTest, ServiceAndAccountBothNameTheItem) {
    const std::string root = "org.example.halvo.brenn";
    // Neighbours differ in one thing at a time: the account, the service, the letter case ("a" and
    // "A") or a trailing space ("a" and "a "). A lookup that ignored one of these would make a
    // later add a duplicate.
    const ItemQuery items[] = {Query(root, "a"),        Query(root, "b"), Query(root + ".x", "a"),
                               Query(root + ".x", "b"), Query(root, "A"), Query(root, "a ")};
    for (std::size_t i = 0; i < std::size(items); ++i)
        ASSERT_EQ(keychain.add(items[i], B("secret " + std::to_string(i)), "L"), errSecSuccess);
    // Reading starts after all six adds, so an add that overwrote a neighbour shows up as the
    // wrong number; items[2], for example, must still hold "secret 2".
    for (std::size_t i = 0; i < std::size(items); ++i) {
        OSStatus status;
        EXPECT_EQ(Read(keychain, items[i], status), B("secret " + std::to_string(i))) << i;
    }
    // items[0] shares its service with three others and its account with items[2]. A remove that
    // matched on one attribute alone would take those too, and the loop below would miss them.
    ASSERT_EQ(keychain.remove(items[0]), errSecSuccess);
    for (std::size_t i = 1; i < std::size(items); ++i) {
        EXPECT_EQ(keychain.copyMatchingAttributes(items[i]), errSecSuccess) << i;
        EXPECT_EQ(keychain.remove(items[i]), errSecSuccess) << i;
    }
}

TEST_F(SecretServiceTest, NamesWithUnpairedSurrogatesAreRefused) {
    // The broker's WTF-8 forms of U+D800 and U+DFFF; D-Bus carries only UTF-8,
    // and replacing them would name another item.
    const std::string lone[] = {"\xED\xA0\x80", "a\xED\xBF\xBF", "\xED\xA0\x80\xED\xBF\xBF"};
    const std::string root = "org.example.halvo.brenn";
    // This account is U+FFFD, the character a lossy conversion puts in place of bytes it cannot
    // decode. Storing it first gives such a conversion a real item to hit by mistake.
    auto replaced = Query(root, "\xEF\xBF\xBD");
    ASSERT_EQ(keychain.add(replaced, B("replacement"), "L"), errSecSuccess);
    Bytes secret = B("s");
    for (const std::string& name : lone) {
        // Each bad name is tried once as the account and once inside the service, since both are
        // sent as attributes.
        for (const ItemQuery& q : {Query(root, name), Query(root + name, "a")}) {
            std::optional<Bytes> data;
            EXPECT_EQ(keychain.copyMatchingData(q, data), errSecParam);
            EXPECT_EQ(data, std::nullopt);
            EXPECT_EQ(keychain.copyMatchingAttributes(q), errSecParam);
            EXPECT_EQ(keychain.add(q, secret, "L"), errSecParam);
            EXPECT_EQ(keychain.update(q, {secret, std::nullopt}), errSecParam);
            EXPECT_EQ(keychain.remove(q), errSecParam);
        }
        // The label is checked separately, with a valid service and account. A refused add must
        // leave no item, which the errSecItemNotFound shows; then a real item is stored so that
        // update gets as far as its own label check.
        auto q = Query(root, "label");
        EXPECT_EQ(keychain.add(q, secret, "L" + name), errSecParam);
        EXPECT_EQ(keychain.copyMatchingAttributes(q), errSecItemNotFound);
        EXPECT_EQ(keychain.add(q, secret, "L"), errSecSuccess);
        EXPECT_EQ(keychain.update(q, {secret, "L" + name}), errSecParam);
        EXPECT_EQ(keychain.remove(q), errSecSuccess);
    }
    OSStatus status;
    // None of the refused calls may have read, changed or removed the item under the replacement
    // character.
    EXPECT_EQ(Read(keychain, replaced, status), B("replacement"));
    EXPECT_EQ(keychain.remove(replaced), errSecSuccess);
}

TEST_F(SecretServiceTest, ItemsOfOtherSchemasAreOtherItems) {
    auto q = Query("org.example.halvo.brenn.schema", "a");
    // Same service and account, but another schema name. The keychain must neither find this item
    // nor count it as a duplicate, and removing its own item must leave this one in place, as the
    // lookup at the end checks.
    auto stored = session->run({"secret-tool", "store", "--label=Other", "xdg:schema",
                                "org.example.Other", "service", q.service, "account", q.account},
                               "other schema");
    ASSERT_EQ(stored.status, 0) << stored.err;
    OSStatus status;
    EXPECT_EQ(Read(keychain, q, status), std::nullopt);
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(keychain.add(q, B("generic"), "Generic"), errSecSuccess);
    EXPECT_EQ(Read(keychain, q, status), B("generic"));
    EXPECT_EQ(keychain.remove(q), errSecSuccess);
    auto other = session->run({"secret-tool", "lookup", "xdg:schema", "org.example.Other",
                               "service", q.service, "account", q.account});
    EXPECT_EQ(other.out, "other schema");
}

TEST_F(SecretServiceTest, UnlockedDefaultCollection) {
    // Starts false so that the expectation below holds only if the call itself sets it.
    bool unlocked = false;
    EXPECT_EQ(keychain.defaultKeychainStatus(unlocked), errSecSuccess);
    EXPECT_TRUE(unlocked);
}

TEST(SecretServiceMissing, NoServiceOnTheBusStartsNone) {
    KeyringSession session(KeyringOptions{.keyring = false});
    UseBus(session.busAddress());
    SecretServiceKeychain keychain;
    AllAnswers answers;
    // The calls are timed together, so short waits add up: six of 200 ms would make 1.2 seconds
    // and fail the limit.
    auto elapsed = Timed([&] { answers = AskEverything(keychain); });
    for (OSStatus s : {answers.get, answers.attributes, answers.add, answers.update, answers.remove,
                       answers.defaultKeychain})
        EXPECT_EQ(s, errSecNotAvailable);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    // A message to a name nobody owns can make the bus start a service for it. An error status
    // alone would not reveal that, so the session is asked too.
    EXPECT_FALSE(session.serviceActivationRequested());
}

TEST(SecretServiceMissing, NoBus) {
    halvo::test::TempDir dir;
    // Covers an unset and an empty variable, sockets that do not exist, malformed text, a path
    // that is not UTF-8 and a file that is not a socket. "autolaunch:" asks the client library to
    // start a bus itself, and a semicolon separates alternatives tried in turn, so the fifth
    // address moves on from a missing socket to autolaunch.
    const std::optional<std::string> addresses[] = {
        std::nullopt,
        "",
        "unix:path=" + (dir.path() / "no-bus").string(),
        "autolaunch:",
        "unix:path=" + (dir.path() / "no-bus").string() + ";autolaunch:",
        "not an address",
        "tcp:host=127.0.0.1,port=1",
        "unix:path=\xED\xA0\x80",
        "unix:path=/dev/null",
        "unix:abstract=halvo-no-such-bus",
    };
    for (const auto& address : addresses) {
        UseBus(address);
        SecretServiceKeychain keychain;
        AllAnswers answers;
        auto elapsed = Timed([&] { answers = AskEverything(keychain); });
        for (OSStatus s : {answers.get, answers.attributes, answers.add, answers.update,
                           answers.remove, answers.defaultKeychain})
            EXPECT_EQ(s, errSecNotAvailable) << address.value_or("<unset>");
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << address.value_or("<unset>");
    }
}

TEST(SecretServiceMissing, BusThatNeverAnswers) {
    // A socket that accepts connections and then says nothing.
    halvo::test::TempDir dir;
    std::string path = (dir.path() / "silent").string();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator. Stopping one byte short of the array keeps the last zero from the
    // initializer, so the path always ends; a longer path would be cut.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing calls accept: the kernel completes connections from the backlog, so the client
    // connects and then waits for a reply to its handshake.
    ASSERT_EQ(listen(fd, 8), 0);
    UseBus("unix:path=" + path);
    SecretServiceKeychain keychain;
    OSStatus status = 0;
    auto elapsed = Timed([&] { status = keychain.copyMatchingAttributes(Query("s", "a")); });
    EXPECT_EQ(status, errSecNotAvailable);
    // Here nothing fails on its own and the keychain has to give up waiting, hence a wider limit
    // than for the buses that refuse at once.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    // The socket stays open until the call is over; closing it sooner would end the client's wait
    // with a connection error.
    close(fd);
}

} // namespace
