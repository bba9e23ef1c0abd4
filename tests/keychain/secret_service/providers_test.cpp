// The broker's secrets on each Secret Service people run: GNOME Keyring,
// KeePassXC and KWallet, each in a session of its own, with its dialogs on a
// virtual screen. One table of what each provider answers: every reply is the
// same but where a provider has a rule of its own (halvo-keychain(1),
// PROVIDERS).
#include "broker_replies.h"
#include "session_tools.h"
#include "support/secret_providers.h"
#include "support/virtual_screen.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

namespace {

using halvo::test::AnswerWithoutWaiting;
using halvo::test::Got;
using halvo::test::kInteraction;
using halvo::test::kNotFound;
using halvo::test::kOk;
using halvo::test::kRoot;
using halvo::test::kUnavailable;
using halvo::test::Provider;
using halvo::test::ProviderOptions;
using halvo::test::ProviderSession;
using halvo::test::Request;
using halvo::test::SetRequest;
using nlohmann::json;
using namespace std::chrono_literals;

const json kProbe = {{"v", 1}, {"op", "probe"}};
const json kLocked = {
    {"ok", false}, {"error", "locked"}, {"message", "the login keychain is locked"}, {"v", 1}};

json NoKeychain() {
    json reply = kUnavailable;
    reply["status"] = -25294;
    return reply;
}

// Where a provider's answer differs from GNOME Keyring's, the rule is its own.
struct Rules {
    Provider provider;
    // The broker makes and deletes items (KeePassXC hands back a prompt for
    // every item it creates or deletes, which the broker dismisses).
    bool brokerCreatesAndDeletes;
    // A new client reading an item, in the provider's strictest setting
    // (KeePassXC: "allow access" asked for each client).
    json newClientReads;
    // Its own tool writes items with the attributes the broker looks up by
    // (keepassxc-cli's import does; kwallet-query writes entries without any).
    bool ownToolWritesItems;
    // What its own tool sees of an item the broker wrote: the secret, its
    // label in a listing (kwallet-query reads only text entries, and the
    // broker's secrets are binary), or nothing (keepassxc-cli reads the
    // database file, which the running KeePassXC had not saved).
    enum class Sees { Secret, Listing, Nothing } ownToolSees;
    // kwalletd5 now and then fails a call that comes just after a write
    // (os_error, or not_found for an item that is there; secret-tool fails
    // there too): a run that answers an error is made again, once, a moment
    // later.
    bool failsNowAndThen;
};

const Rules kProviders[] = {
    {Provider::GnomeKeyring, true, Got("from secret-tool"), false, Rules::Sees::Secret, false},
    {Provider::KeePassXC, false, kInteraction, true, Rules::Sees::Nothing, false},
    {Provider::KWallet, true, Got("from secret-tool"), false, Rules::Sees::Listing, true},
};

void PrintTo(const Rules& rules, std::ostream* out) {
    *out << halvo::test::ProviderName(rules.provider);
}

halvo::test::VirtualScreen& Screen() {
    static halvo::test::VirtualScreen screen;
    return screen;
}

class Providers : public testing::TestWithParam<Rules> {
protected:
    void Start(ProviderOptions options = {}) {
        Provider provider = GetParam().provider;
        if (auto why = halvo::test::ProviderUnavailable(provider)) GTEST_SKIP() << *why;
        try {
            provider_ = std::make_unique<ProviderSession>(provider, Screen().display(), options);
        } catch (const std::exception& e) {
            GTEST_SKIP() << ProviderName(provider) << " did not come up here: " << e.what();
        }
    }

    json Run(const json& request) { return Run(request.dump()); }
    json Run(const std::string& request) {
        json reply = AnswerWithoutWaiting(provider_->session().environment(), request);
        if (GetParam().failsNowAndThen && reply.value("ok", true) == false) {
            std::this_thread::sleep_for(200ms);
            reply = AnswerWithoutWaiting(provider_->session().environment(), request);
        }
        return reply;
    }

    // A new item with the broker's secret: made by the broker, or where the
    // provider has it so, by secret-tool first and then replaced by the broker.
    void Create(const std::string& service, const std::string& account, const std::string& secret,
                const std::string& label = "Halvo Brenn") {
        json request = json::parse(SetRequest(service, account, secret, label));
        if (!GetParam().brokerCreatesAndDeletes) {
            EXPECT_EQ(Run(request), kInteraction) << "a prompt to create, dismissed";
            auto made = provider_->secretTool(
                {"store", "--label=" + label, "service", service, "account", account},
                "placeholder");
            ASSERT_EQ(made.status, 0) << made.err;
        }
        EXPECT_EQ(Run(request), kOk) << account;
    }

    // Nothing the broker did asked the person: no dialog of the provider came up.
    void ExpectNoDialog() {
        if (provider_->provider() == Provider::GnomeKeyring) {
            EXPECT_FALSE(provider_->session().promptRequested());
            return;
        }
        EXPECT_EQ(Screen().waitForWindow(provider_->dialogPattern(), 1s), "");
    }

    void ExpectOwnToolReads(const std::string& service, const std::string& account,
                            const std::string& label, const std::string& secret) {
        if (GetParam().ownToolSees == Rules::Sees::Secret) {
            EXPECT_EQ(provider_->readWithOwnTool(service, account, label), secret);
        }
        if (GetParam().ownToolSees == Rules::Sees::Listing) {
            EXPECT_TRUE(provider_->listedByOwnTool(label)) << label;
        }
        auto looked = provider_->secretTool({"lookup", "service", service, "account", account});
        EXPECT_EQ(looked.out, secret);
    }

    std::unique_ptr<ProviderSession> provider_;
};

TEST_P(Providers, SecretsRoundTripThroughTheBroker) {
    Start();
    if (!provider_) return;
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i)
        every[static_cast<std::size_t>(i)] = static_cast<char>(i);
    std::string largest(16384, '\0');
    std::mt19937 random(8);
    for (char& c : largest)
        c = static_cast<char>(random());
    const std::string secrets[] = {"plain text", std::string("a\0b\0", 4), every, largest};
    EXPECT_EQ(Run(kProbe), kOk);
    for (std::size_t i = 0; i < std::size(secrets); ++i) {
        std::string account = "bytes-" + std::to_string(i);
        Create(kRoot, account, secrets[i]);
        EXPECT_EQ(Run(Request("get", kRoot, account)), Got(secrets[i])) << i;
    }

    const std::string service = kRoot + ".replace";
    Create(service, "a", "first", "First label");
    EXPECT_EQ(Run(SetRequest(service, "a", "second", "Second label")), kOk);
    EXPECT_EQ(Run(Request("get", service, "a")), Got("second"));
    auto found = provider_->secretTool({"search", "service", service, "account", "a"});
    EXPECT_NE(found.out.find("label = Second label\n"), std::string::npos) << found.out;
    Create(service, "b", "other");
    if (GetParam().brokerCreatesAndDeletes) {
        EXPECT_EQ(Run(Request("delete", service, "a")), kOk);
        EXPECT_EQ(Run(Request("delete", service, "a")), kNotFound);
        EXPECT_EQ(Run(Request("get", service, "a")), kNotFound);
    } else {
        EXPECT_EQ(Run(Request("delete", service, "a")), kInteraction);
        EXPECT_EQ(Run(Request("get", service, "a")), Got("second"));
    }
    EXPECT_EQ(Run(Request("get", service, "b")), Got("other"));
    EXPECT_EQ(Run(kProbe), kOk);
    ExpectNoDialog();
}

TEST_P(Providers, ItemsCrossBetweenTheBrokerAndTheProvidersOwnTools) {
    const std::string service = kRoot + ".interop";
    Start({.seed = ProviderOptions::Seed{service, "from-provider", "From the provider",
                                         "written by the provider's tool"}});
    if (!provider_) return;
    Create(service, "to-tool", "from the broker", "Broker item");
    ExpectOwnToolReads(service, "to-tool", "Broker item", "from the broker");
    auto stored = provider_->secretTool(
        {"store", "--label=From the tool", "service", service, "account", "from-tool"},
        "from secret-tool");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Run(Request("get", service, "from-tool")), Got("from secret-tool"));
    EXPECT_EQ(Run(SetRequest(service, "from-tool", "replaced", "From the tool")), kOk);
    auto looked = provider_->secretTool({"lookup", "service", service, "account", "from-tool"});
    EXPECT_EQ(looked.out, "replaced");

    if (GetParam().ownToolWritesItems) {
        EXPECT_EQ(Run(Request("get", service, "from-provider")),
                  Got("written by the provider's tool"));
    }
    ExpectNoDialog();
}

TEST_P(Providers, ALockedCollectionIsAnsweredAtOnceWithoutADialog) {
    Start();
    if (!provider_) return;
    Create(kRoot, "a", "secret");
    provider_->lock();
    const std::pair<std::string, json> cases[] = {
        {kProbe.dump(), kLocked},
        {Request("get", kRoot, "a"), kInteraction},
        {SetRequest(kRoot, "a", "other"), kInteraction},
        {SetRequest(kRoot, "b", "other"), kInteraction},
        {Request("delete", kRoot, "a"), kInteraction},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(Run(request), expected) << request;
    ExpectNoDialog();
}

TEST_P(Providers, NoCollectionIsNoKeychain) {
    Start({.collection = false});
    if (!provider_) return;
    EXPECT_EQ(Run(kProbe), NoKeychain());
    EXPECT_EQ(Run(SetRequest(kRoot, "a", "s")), NoKeychain());
    EXPECT_EQ(Run(Request("get", kRoot, "a")), kNotFound);
    EXPECT_EQ(Run(Request("delete", kRoot, "a")), kNotFound);
    ExpectNoDialog();
}

// KeePassXC asks the person to allow each new client that reads an item; the
// broker is a new client every run, and answers at once instead of waiting.
TEST_P(Providers, ANewClientReadingAnItemNeverWaitsOnThePerson) {
    Start({.confirmAccess = true});
    if (!provider_) return;
    auto stored = provider_->secretTool(
        {"store", "--label=L", "service", kRoot, "account", "asked"}, "from secret-tool");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Run(Request("get", kRoot, "asked")), GetParam().newClientReads);
    EXPECT_EQ(Run(kProbe), kOk);
    ExpectNoDialog();
}

INSTANTIATE_TEST_SUITE_P(, Providers, testing::ValuesIn(kProviders),
                         [](const testing::TestParamInfo<Rules>& param) {
                             return halvo::test::ProviderName(param.param.provider);
                         });

} // namespace
