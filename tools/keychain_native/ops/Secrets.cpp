/*
 * Runs the get, set, delete and probe operations against broker.keychain and writes the reply,
 * with secrets crossing as Base64 text. Errors worded here through Fail still return
 * kExitProcessed, so the outcome has to be read from the reply, not from the exit status alone.
 * ReadItemData also serves the approval key operations, which keep token data in the same kind of
 * item.
 */
#include "Secrets.h"

#include "../Base64.h"
#include "../Text.h"
#include "../Utf.h"

namespace halvo::keychain {

namespace {

constexpr const char* kProbeAccount = "_probe/engine/probe";
constexpr std::size_t kMaxLabelUnits = 128;
constexpr std::size_t kMaxSecretBytes = 16384;

int Store(Broker& broker, const CheckedRequest& request, std::span<const std::uint8_t> secret,
          const std::string& label) {
    const ItemQuery item{request.service, request.account};
    OSStatus status = broker.keychain.add(item, secret, label);
    // A duplicate turns the add into an update, so a set creates or overwrites without a separate
    // lookup; the update passes the label too.
    if (status == errSecDuplicateItem) status = broker.keychain.update(item, {secret, label});
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

} // namespace

std::optional<Bytes> ReadItemData(Broker& broker, const std::string& service,
                                  const std::string& account, OSStatus& status) {
    std::optional<Bytes> data;
    status = broker.keychain.copyMatchingData({service, account}, data);
    if (status != errSecSuccess) return std::nullopt;
    return data;
}

int GetItem(Broker& broker, const CheckedRequest& request) {
    OSStatus status = errSecSuccess;
    std::optional<Bytes> data = ReadItemData(broker, request.service, request.account, status);
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    // The data is optional even on success, so the status alone does not prove there are bytes to
    // encode.
    if (!data) {
        Fail(broker.out, "os_error", 0, "unexpected item data");
        return kExitProcessed;
    }
    // A named object lets the encoded secret be wiped after the reply is written; it must stay the
    // last member, because the wipe reaches it through back().
    ReplyObject reply;
    reply.reserve(2);
    reply.emplace_back("ok", true);
    reply.emplace_back("secret_b64", Base64Encode(*data));
    Reply(broker.out, reply);
    Wipe(std::get<std::string>(reply.back().second));
    return kExitProcessed;
}

int SetItem(Broker& broker, const CheckedRequest& request) {
    auto secret = DecodedBytes(request.members.find(u"secret_b64"), kMaxSecretBytes);
    if (!secret) return Refuse(broker.out, "secret_b64 is missing or invalid");
    const json::Value* label = request.members.find(u"label");
    // Only an absent label gets the default: one that is present but empty, too long or not a
    // string is refused.
    if (label == nullptr) return Store(broker, request, *secret, "Halvo Brenn");
    if (!PlainText(label, kMaxLabelUnits)) return Refuse(broker.out, "label is invalid");
    return Store(broker, request, *secret, ToUtf8(label->string));
}

int DeleteItem(Broker& broker, const CheckedRequest& request) {
    OSStatus status = broker.keychain.remove({request.service, request.account});
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

int Probe(Broker& broker, const CheckedRequest&) {
    bool unlocked = false;
    if (OSStatus status = broker.keychain.defaultKeychainStatus(unlocked))
        return FailStatus(broker.out, status);
    if (!unlocked) {
        Fail(broker.out, "locked", 0, "the login keychain is locked");
        return kExitProcessed;
    }
    OSStatus status = broker.keychain.copyMatchingAttributes({broker.serviceRoot, kProbeAccount});
    // Attributes are enough to show that lookups work, so the secret is not requested, and a
    // missing probe item counts as success.
    if (status != errSecSuccess && status != errSecItemNotFound)
        return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

} // namespace halvo::keychain
