// In-process fakes of the broker's ports. Each records what the logic asked of
// it, so tests can check order, arguments and that nothing was touched.
#pragma once

#include "Broker.h"
#include "Json.h"
#include "Request.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvo::keychain::fakes {

class StringOutput final : public ReplyOutput {
public:
    std::string bytes;
    int flushes = 0;
    void write(std::string_view b) override { bytes.append(b); }
    void flush() override { ++flushes; }
};

struct FakeItem {
    std::vector<std::uint8_t> data;
    std::string label;
};

class FakeKeychain final : public Keychain {
public:
    std::map<std::pair<std::string, std::string>, FakeItem> items;
    // A non-zero status here is returned by that call instead of doing its work.
    OSStatus copyStatus = 0, addStatus = 0, updateStatus = 0, removeStatus = 0;
    OSStatus defaultStatus = 0;
    bool unlocked = true;
    bool resultIsNotData = false;
    std::optional<bool> interactionAllowed;
    // One entry per call: "<call> <service>/<account>" for item calls.
    std::vector<std::string> log;
    std::vector<ItemQuery> queries;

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
        if (changes.label) it->second.label = *changes.label;
        return errSecSuccess;
    }
    OSStatus remove(const ItemQuery& q) override {
        record("remove", q);
        if (removeStatus) return removeStatus;
        return items.erase({q.service, q.account}) ? errSecSuccess : errSecItemNotFound;
    }
    OSStatus defaultKeychainStatus(bool& isUnlocked) override {
        log.push_back("defaultKeychainStatus");
        if (defaultStatus) return defaultStatus;
        isUnlocked = unlocked;
        return errSecSuccess;
    }
    void setUserInteractionAllowed(bool allowed) override {
        log.push_back("setUserInteractionAllowed");
        interactionAllowed = allowed;
    }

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

// Takes are counted; the lock is held while its holder lives.
class FakeApprovalKeyLock final : public ApprovalKeyLock {
public:
    int taken = 0;
    int held = 0;

    std::unique_ptr<HeldLock> take() override {
        ++taken;
        return std::make_unique<Held>(held);
    }

private:
    struct Held final : HeldLock {
        explicit Held(int& count) : count_(count) { ++count_; }
        ~Held() override { --count_; }
        int& count_;
    };
};

// Token data is "token:<id>:<kind>"; the public point is 0x04 then 64 bytes of the id.
class FakeApprovalKeys final : public ApprovalKeys {
public:
    Confirmations can{true, Biometry::Available, true};
    bool hardware = true;
    bool exportsToken = true;
    bool exportsPublicKey = true;
    int keysMade = 0;
    std::vector<ApprovalKind> kindsMade;
    // Set: every opening is refused this way, whatever the data.
    std::optional<Refusal> openRefusal;
    std::vector<std::string> opened;
    std::vector<std::string> signedMessages;
    std::vector<std::string> reasons;
    // Ends of waits that the deadline passing ran, as the service's cancel.
    std::atomic<int> cancels{0};
    // Default: a signature of the bytes "sig:" + message.
    std::function<Answered<Bytes>()> signer;
    int calls = 0;

    static std::string token(int id, ApprovalKind kind) {
        return "token:" + std::to_string(id) + ":" +
               (kind == ApprovalKind::Biometric ? "biometric" : "presence");
    }
    static std::string point(int id) {
        return std::string(1, '\x04') + std::string(64, static_cast<char>(id));
    }

    Confirmations confirmations() override {
        ++calls;
        return can;
    }
    std::optional<NewKey> create(ApprovalKind kind) override {
        ++calls;
        kindsMade.push_back(kind);
        if (!hardware) return std::nullopt;
        int id = ++keysMade;
        return NewKey{exportsToken ? bytes(token(id, kind)) : Bytes{},
                      exportsPublicKey ? bytes(point(id)) : Bytes{}};
    }
    Answered<OpenedKey> publicKey(std::span<const std::uint8_t> tokenData) override {
        ++calls;
        opened.emplace_back(tokenData.begin(), tokenData.end());
        if (openRefusal) return {std::nullopt, *openRefusal};
        int id = 0;
        if (std::sscanf(opened.back().c_str(), "token:%d:", &id) == 1)
            for (ApprovalKind kind : {ApprovalKind::Biometric, ApprovalKind::Presence})
                if (opened.back() == token(id, kind))
                    return {OpenedKey{exportsPublicKey ? bytes(point(id)) : Bytes{}, kind}};
        return {std::nullopt, Refusal::NotThisMachine};
    }
    Answered<Bytes> sign(std::span<const std::uint8_t>, std::span<const std::uint8_t> message,
                         const std::string& reason, Deadline& deadline) override {
        ++calls;
        deadline.onPass([this] { ++cancels; });
        signedMessages.emplace_back(message.begin(), message.end());
        reasons.push_back(reason);
        if (signer) return signer();
        return {bytes("sig:" + signedMessages.back())};
    }

private:
    static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
};

// Keeps the action; a test fires it when it wants the deadline to pass.
class FakeTimer final : public Timer {
public:
    std::vector<std::chrono::nanoseconds> delays;
    std::function<void()> action;
    bool available = true; // false: no thread can be started

    bool dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> a) override {
        delays.push_back(delay);
        if (!available) return false;
        action = std::move(a);
        return true;
    }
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
        return static_cast<std::uint32_t>(shown.size());
    }
    void close(std::uint32_t id) override { closed.push_back(id); }
    // Shown and not yet closed.
    std::size_t open() const { return shown.size() - closed.size(); }
};

// The ports and the broker a test runs an operation with.
struct Harness {
    static constexpr const char* kRoot = "org.example.halvo.brenn";

    FakeKeychain keychain;
    FakeApprovalKeyLock lock;
    FakeApprovalKeys keys;
    FakeTimer timer;
    FakeNotifications notifications;
    StringOutput out;
    Broker broker{keychain, lock, keys, timer, notifications, out, kRoot};
};

// An operation's request as the table hands it over: the members parsed from
// JSON text, the item's names and the kind as the table's checks found them.
struct Checked {
    json::Value members;
    CheckedRequest request;

    explicit Checked(const std::string& membersJson = "{}",
                     const std::string& service = Harness::kRoot,
                     const std::string& account = "acct",
                     ApprovalKind kind = ApprovalKind::Presence)
        : members(Parsed(membersJson)), request{members, service, account, kind} {}

private:
    static json::Value Parsed(const std::string& text) {
        auto value =
            json::Parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!value) std::abort();
        return std::move(*value);
    }
};

} // namespace halvo::keychain::fakes
