/*
 * Answers with the account's approval key, reusing the stored one if it still opens and otherwise,
 * where that is allowed, creating a new one. The flow is read, open, create, store, reply; a new
 * public key is sent only after its token data is in the keychain, so the host is not given a key
 * that was not kept.
 */
#include "ApprovalKey.h"

#include "../Base64.h"
#include "Secrets.h"

namespace halvo::keychain {

namespace {

constexpr const char* kApprovalKeyLabel = "Halvo Brenn approval key";

int ReplyKey(Broker& broker, const Bytes& publicKey, bool created) {
    Reply(broker.out,
          {{"ok", true}, {"public_key_b64", Base64Encode(publicKey)}, {"created", created}});
    return kExitProcessed;
}

int FailNoSecureEnclave(Broker& broker) {
    Fail(broker.out, "no_secure_enclave", 0, "this Mac has no usable Secure Enclave");
    return kExitProcessed;
}

} // namespace

int ApprovalKey(Broker& broker, const CheckedRequest& request) {
    std::unique_ptr<HeldLock> held = broker.approvalKeyLock.take();
    OSStatus status = errSecSuccess;
    std::optional<Bytes> stored = ReadItemData(broker, request.service, request.account, status);
    // A missing item is the normal first run and goes on to create; other failures stop here,
    // since an existing key might sit behind them.
    if (status != errSecSuccess && status != errSecItemNotFound)
        return FailStatus(broker.out, status);

    if (stored) {
        Answered<OpenedKey> opened = broker.approvalKeys.publicKey(*stored);
        if (opened.value) {
            if (!opened.value->publicKey.empty())
                return ReplyKey(broker, opened.value->publicKey, false);
        } else if (opened.refusal == Refusal::NoHardware) {
            return FailNoSecureEnclave(broker);
        } else if (opened.refusal != Refusal::NotThisMachine) {
            // The host registered this key's public half: only data that
            // opens no key may be replaced, never one that could not be checked.
            return FailStatus(broker.out, errSecNotAvailable);
        }
    }

    std::optional<NewKey> key = broker.approvalKeys.create(request.kind);
    if (!key) return FailNoSecureEnclave(broker);
    // Tested before storing, so a failed export leaves an existing item as it was.
    if (key->tokenData.empty() || key->publicKey.empty()) {
        Fail(broker.out, "os_error", 0, "key export failed");
        return kExitProcessed;
    }

    const ItemQuery item{request.service, request.account};
    status = broker.keychain.add(item, key->tokenData, kApprovalKeyLabel);
    // Token data refused as NotThisMachine still occupies the item, so the add reports a duplicate
    // and the update replaces the data, passing no label.
    if (status == errSecDuplicateItem)
        status = broker.keychain.update(item, {key->tokenData, std::nullopt});
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    return ReplyKey(broker, key->publicKey, true);
}

} // namespace halvo::keychain
