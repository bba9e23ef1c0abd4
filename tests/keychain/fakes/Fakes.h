// In-process fakes of the broker's ports. Each records what the logic asked of
// it, so tests can check order, arguments and that nothing was touched.
#pragma once

#include "Broker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvo::keychain::fakes {

// Lets broker operations run in memory, with no real keychain, key hardware, deadline thread or
// notice service. Public fields work in both directions: a test sets flags and statuses before an
// operation, then reads logs, counters and stored values after it. A key travels as text:
// createRandomKey assigns an id and flags, tokenData writes them out, the keychain can store those
// bytes, and createWithTokenData parses them back into an equal key. Harness joins one fake of
// each port to a Broker.
class StringOutput final : public ReplyOutput {
public:
    std::string bytes;
    int flushes = 0;
    void write(std::string_view b) override { bytes.append(b); }
    void flush() override { ++flushes; }
};

class FakeContext final : public AuthenticationContext {
public:
    bool interactionNotAllowed = false;
    std::string reason;
    std::optional<double> reuseDuration;
    // Atomic because a deadline may invalidate the context from another thread while a test reads
    // the count.
    std::atomic<int> invalidations{0};
    // canEvaluatePolicy answers, per policy.
    bool biometryPossible = true;
    std::optional<PlatformError> biometryError;
    bool deviceOwnerPossible = true;
    std::vector<bool> errorSlotGiven;

    void setInteractionNotAllowed(bool notAllowed) override { interactionNotAllowed = notAllowed; }
    // The device-owner policy is answered first and leaves the error slot untouched. Any other
    // policy gets the biometry answer, and the slot is written only when that answer is no. With
    // biometryPossible false and biometryError unset, the caller sees false and an empty error.
    bool canEvaluatePolicy(Policy policy, std::optional<PlatformError>* error) override {
        errorSlotGiven.push_back(error != nullptr);
        if (policy == Policy::LAPolicyDeviceOwnerAuthentication) return deviceOwnerPossible;
        if (!biometryPossible && error) *error = biometryError;
        return biometryPossible;
    }
    void setLocalizedReason(const std::string& r) override { reason = r; }
    // No error means success, whatever the two "possible" flags say; those affect
    // canEvaluatePolicy alone.
    std::optional<PlatformError> evaluatePolicy(Policy) override { return std::nullopt; }
    void setTouchIDAuthenticationAllowableReuseDuration(double s) override { reuseDuration = s; }
    void invalidate() override { ++invalidations; }
};

class FakeAuthentication final : public Authentication {
public:
    // Shared ownership keeps each context readable after the code under test has dropped it. The
    // order is that of creation.
    std::vector<std::shared_ptr<FakeContext>> contexts;
    // Applied to every new context.
    bool biometryPossible = true;
    std::optional<PlatformError> biometryError;
    bool deviceOwnerPossible = true;

    // The settings are copied at creation, so changing them later affects the next context and not
    // those already handed out.
    std::shared_ptr<AuthenticationContext> newContext() override {
        auto context = std::make_shared<FakeContext>();
        context->biometryPossible = biometryPossible;
        context->biometryError = biometryError;
        context->deviceOwnerPossible = deviceOwnerPossible;
        contexts.push_back(context);
        return context;
    }
};

struct FakeItem {
    std::vector<std::uint8_t> data;
    std::string label;
};

class FakeKeychainRef final : public KeychainRef {
public:
    // The counter belongs to the FakeKeychain that made the reference, so that keychain must
    // outlive it. A count back at 0 shows that each reference was released.
    explicit FakeKeychainRef(int& live) : live_(live) { ++live_; }
    ~FakeKeychainRef() override { --live_; }

private:
    int& live_;
};

class FakeKeychain final : public Keychain {
public:
    std::map<std::pair<std::string, std::string>, FakeItem> items;
    // A non-zero status here is returned by that call instead of doing its work.
    OSStatus copyStatus = 0, addStatus = 0, updateStatus = 0, removeStatus = 0;
    OSStatus defaultStatus = 0, getStatusStatus = 0;
    std::uint32_t statusBits = kSecUnlockStateStatus;
    // Makes copyMatchingData report success while leaving the caller's data as it was, so success
    // alone does not prove that bytes arrived.
    bool resultIsNotData = false;
    bool defaultWithoutReference = false; // status 0, but no keychain given
    // Unset until setUserInteractionAllowed is called, which tells "never asked" apart from "asked
    // with false".
    std::optional<bool> interactionAllowed;
    int liveRefs = 0;
    // One entry per call: "<call> <service>/<account>" for item calls.
    std::vector<std::string> log;
    // Holds item calls only. copyDefault, getStatus and setUserInteractionAllowed add to log but
    // not here, so positions in the two lists can differ.
    std::vector<ItemQuery> queries;

    // The call is recorded before anything can fail, so refused calls show up in the log too. A
    // forced status then wins over the lookup, even for an item that exists. The other item calls
    // keep this order.
    OSStatus copyMatchingData(const ItemQuery& q, std::optional<Bytes>& data) override {
        record("copyData", q);
        if (copyStatus) return copyStatus;
        auto it = items.find({q.service, q.account});
        if (it == items.end()) return errSecItemNotFound;
        if (!resultIsNotData) data.emplace(it->second.data.begin(), it->second.data.end());
        return errSecSuccess;
    }
    OSStatus copyMatchingAttributes(const ItemQuery& q) override {
        record("copyAttributes", q);
        if (copyStatus) return copyStatus;
        return items.count({q.service, q.account}) ? errSecSuccess : errSecItemNotFound;
    }
    OSStatus add(const ItemQuery& q, std::span<const std::uint8_t> data,
                 const std::string& label) override {
        record("add", q);
        if (addStatus) return addStatus;
        // A duplicate leaves the stored data and label unchanged; replacing them takes update.
        if (items.count({q.service, q.account})) return errSecDuplicateItem;
        items[{q.service, q.account}] = {{data.begin(), data.end()}, label};
        return errSecSuccess;
    }
    OSStatus update(const ItemQuery& q, const ItemUpdate& changes) override {
        record("update", q);
        if (updateStatus) return updateStatus;
        auto it = items.find({q.service, q.account});
        if (it == items.end()) return errSecItemNotFound;
        it->second.data.assign(changes.data.begin(), changes.data.end());
        // Without a new label the old one stays, while the data is replaced in either case.
        if (changes.label) it->second.label = *changes.label;
        return errSecSuccess;
    }
    OSStatus remove(const ItemQuery& q) override {
        record("remove", q);
        if (removeStatus) return removeStatus;
        return items.erase({q.service, q.account}) ? errSecSuccess : errSecItemNotFound;
    }
    // The caller owns the reference it receives, and liveRefs stays raised until that is
    // destroyed. On a forced status no reference is made.
    OSStatus copyDefault(std::unique_ptr<KeychainRef>& keychain) override {
        log.push_back("copyDefault");
        if (defaultStatus) return defaultStatus;
        if (!defaultWithoutReference) keychain = std::make_unique<FakeKeychainRef>(liveRefs);
        return errSecSuccess;
    }
    OSStatus getStatus(const KeychainRef&, std::uint32_t& status) override {
        log.push_back("getStatus");
        if (getStatusStatus) return getStatusStatus;
        status = statusBits;
        return errSecSuccess;
    }
    void setUserInteractionAllowed(bool allowed) override {
        log.push_back("setUserInteractionAllowed");
        interactionAllowed = allowed;
    }

    // Seeds an item directly: nothing is logged, forced statuses do not apply, and an existing
    // item is overwritten. The string is taken as raw bytes, so zeros inside it are kept.
    void put(const std::string& service, const std::string& account, std::string data,
             std::string label = "Halvo Brenn") {
        items[{service, account}] = {{data.begin(), data.end()}, std::move(label)};
    }

private:
    void record(const std::string& call, const ItemQuery& q) {
        log.push_back(call + " " + q.service + "/" + q.account);
        queries.push_back(q);
    }
};

struct FakePrivateKey final : PrivateKey {
    int id = 0;
    std::uint32_t flags = 0;
    // Set only on a key reopened by createWithTokenData. A signer receives the key and can
    // therefore see which context it was opened with.
    std::shared_ptr<AuthenticationContext> context;
};

struct FakePublicKey final : PublicKey {
    int id = 0;
};

struct FakeAccessControl final : AccessControl {
    std::uint32_t flags = 0;
};

// Token data is "token:<id>:<flags>"; the public point is 0x04 then 64 bytes of the id.
class FakeKeys final : public Keys {
public:
    bool accessControlWorks = true;
    bool hardware = true;
    bool exportsToken = true;
    bool exportsPublicKey = true;
    int keysMade = 0;
    // Set: every reopening fails this way, whatever the data.
    std::optional<NoKey> restoreFailure;
    std::vector<KeyAttributes> randomKeyRequests;
    // Parallel to randomKeyRequests: entry n holds the access flags of request n, or 0 if it had
    // no access control.
    std::vector<std::uint32_t> randomKeyFlags;
    std::vector<std::shared_ptr<AuthenticationContext>> restoreContexts;
    std::vector<std::string> signedMessages;
    // Default: a signature of the bytes "sig:" + message.
    std::function<SignatureResult(const FakePrivateKey&)> signer;
    int calls = 0;

    // token(3, 5) gives "token:3:5". Reopening compares against this exact text, so writer and
    // parser must change together.
    static std::string token(int id, std::uint32_t flags) {
        return "token:" + std::to_string(id) + ":" + std::to_string(flags);
    }
    // point(3) is 65 bytes: 0x04, then 0x03 sixty-four times. The id is cut to one byte, so ids
    // stay distinguishable only below 256.
    static std::string point(int id) {
        return std::string(1, '\x04') + std::string(64, static_cast<char>(id));
    }

    std::unique_ptr<AccessControl> createAccessControl(std::uint32_t flags) override {
        ++calls;
        if (!accessControlWorks) return nullptr;
        auto access = std::make_unique<FakeAccessControl>();
        access->flags = flags;
        return access;
    }
    std::unique_ptr<PrivateKey> createRandomKey(const KeyAttributes& attributes) override {
        ++calls;
        randomKeyRequests.push_back(attributes);
        randomKeyFlags.push_back(
            attributes.accessControl
                ? dynamic_cast<const FakeAccessControl&>(*attributes.accessControl).flags
                : 0);
        // Checked after recording, so a test can see what was requested even when no key results.
        // keysMade does not advance here.
        if (!hardware) return nullptr;
        auto key = std::make_unique<FakePrivateKey>();
        // Incremented first, so ids start at 1, and 0 remains the value of a key that was never
        // given one.
        key->id = ++keysMade;
        key->flags = randomKeyFlags.back();
        return key;
    }
    std::optional<Bytes> tokenData(const PrivateKey& key) override {
        ++calls;
        if (!exportsToken) return std::nullopt;
        auto& k = dynamic_cast<const FakePrivateKey&>(key);
        std::string t = token(k.id, k.flags);
        return Bytes(t.begin(), t.end());
    }
    RestoredKey createWithTokenData(std::span<const std::uint8_t> data,
                                    std::shared_ptr<AuthenticationContext> context) override {
        ++calls;
        // Copied before any failure is decided, so a refused reopening still shows its context.
        // The parameter itself is moved into the key further down.
        restoreContexts.push_back(context);
        if (restoreFailure) return {nullptr, *restoreFailure};
        std::string t(data.begin(), data.end());
        int id = 0;
        unsigned flags = 0;
        // sscanf ignores what follows the last number, so the text is rebuilt and compared.
        // "token:3:5x" yields 3 and 5, but token(3, 5) is "token:3:5" and the data is refused.
        // "token:03:5" fails the same way.
        if (std::sscanf(t.c_str(), "token:%d:%u", &id, &flags) != 2 || t != token(id, flags))
            return {nullptr, NoKey::OpensNoKey};
        auto key = std::make_unique<FakePrivateKey>();
        key->id = id;
        key->flags = flags;
        key->context = std::move(context);
        return {std::move(key)};
    }
    std::uint32_t accessControlFlags(const PrivateKey& key) override {
        ++calls;
        return dynamic_cast<const FakePrivateKey&>(key).flags;
    }
    std::unique_ptr<PublicKey> copyPublicKey(const PrivateKey& key) override {
        ++calls;
        auto pub = std::make_unique<FakePublicKey>();
        pub->id = dynamic_cast<const FakePrivateKey&>(key).id;
        return pub;
    }
    std::optional<Bytes> externalRepresentation(const PublicKey& key) override {
        ++calls;
        if (!exportsPublicKey) return std::nullopt;
        std::string p = point(dynamic_cast<const FakePublicKey&>(key).id);
        return Bytes(p.begin(), p.end());
    }
    SignatureResult createSignature(const PrivateKey& key,
                                    std::span<const std::uint8_t> message) override {
        ++calls;
        // Recorded before the signer runs, so this list counts attempts, including those that a
        // test's signer turns into failures.
        signedMessages.emplace_back(message.begin(), message.end());
        if (signer) return signer(dynamic_cast<const FakePrivateKey&>(key));
        std::string s = "sig:" + signedMessages.back();
        return {Bytes(s.begin(), s.end()), std::nullopt};
    }
};

// Keeps the action; a test fires it when it wants the deadline to pass.
class FakeTimer final : public Timer {
public:
    std::vector<std::chrono::nanoseconds> delays;
    std::function<void()> action;
    bool available = true; // false: no thread can be started

    // The delay is noted even when the timer refuses. A refused action is dropped and an earlier
    // one stays; an accepted action replaces it.
    bool dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> a) override {
        delays.push_back(delay);
        if (!available) return false;
        action = std::move(a);
        return true;
    }
    // Runs the action on the calling thread. One must have been accepted before, since an empty
    // std::function throws. It is not cleared, so a second call runs it again.
    void fire() { action(); }
};

// Notices shown and closed; ids count from 1.
class FakeNotifications final : public Notifications {
public:
    bool service = true; // false: nothing shows a notice
    std::vector<Notice> shown;
    std::vector<std::uint32_t> closed;

    std::optional<std::uint32_t> show(const Notice& notice) override {
        if (!service) return std::nullopt;
        shown.push_back(notice);
        // The size after the push is the id: the first notice gets 1, the second 2. A refused
        // notice uses up no id.
        return static_cast<std::uint32_t>(shown.size());
    }
    // Recorded as given. The open() count relies on each shown notice being closed at most once.
    void close(std::uint32_t id) override { closed.push_back(id); }
    // Shown and not yet closed.
    std::size_t open() const { return shown.size() - closed.size(); }
};

// The ports and the broker a test runs an operation with.
struct Harness {
    static constexpr const char* kRoot = "org.example.halvo.brenn";

    FakeKeychain keychain;
    FakeKeys keys;
    FakeAuthentication authentication;
    FakeTimer timer;
    FakeNotifications notifications;
    StringOutput out;
    // Declared last because members are built in order and destroyed in reverse: the ports exist
    // before the broker and outlive it.
    Broker broker{keychain, keys, authentication, timer, notifications, out, kRoot};
};

} // namespace halvo::keychain::fakes
