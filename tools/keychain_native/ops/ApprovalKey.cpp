#include "ApprovalKey.h"

#include "../Base64.h"
#include "Secrets.h"

namespace halvo::keychain {

namespace {

constexpr const char* kApprovalKeyLabel = "Halvo Brenn approval key";

void ReplyKey(Broker& broker, const std::string& publicKey, bool created) {
    Reply(broker.out, {{"ok", true}, {"public_key_b64", publicKey}, {"created", created}});
}

void FailNoSecureEnclave(Broker& broker) {
    Fail(broker.out, "no_secure_enclave", 0, "this Mac has no usable Secure Enclave");
}

} // namespace

RestoredKey RestoreKey(Broker& broker, std::span<const std::uint8_t> tokenData,
                       std::shared_ptr<AuthenticationContext> context) {
    return broker.keys.createWithTokenData(tokenData, std::move(context));
}

std::optional<std::string> PublicKeyBase64(Broker& broker, const PrivateKey& key) {
    std::optional<Bytes> point;
    {
        auto publicKey = broker.keys.copyPublicKey(key);
        if (!publicKey) return std::nullopt;
        point = broker.keys.externalRepresentation(*publicKey);
    }
    if (!point) return std::nullopt;
    return Base64Encode(*point);
}

int ApprovalKey(Broker& broker, const std::string& service, const std::string& account,
                ApprovalKind kind) {
    // Copies of the broker serving one account at once would each find no
    // key, make one and answer it, while only the last one stored stays.
    std::unique_ptr<KeychainLock> held = broker.keychain.lock(broker.serviceRoot + ".ApprovalKey");
    OSStatus status = errSecSuccess;
    std::optional<Bytes> stored = ReadItemData(broker, service, account, status);
    if (status != errSecSuccess && status != errSecItemNotFound)
        return FailStatus(broker.out, status);

    if (stored) {
        RestoredKey restored = RestoreKey(broker, *stored, nullptr);
        if (restored.key) {
            std::optional<std::string> publicKey = PublicKeyBase64(broker, *restored.key);
            if (publicKey) {
                ReplyKey(broker, *publicKey, false);
                return kExitProcessed;
            }
        } else if (restored.failure == NoKey::Unavailable) {
            // The host registered this key's public half: only data that
            // opens no key may be replaced, never one that could not be checked.
            return FailStatus(broker.out, errSecNotAvailable);
        } else if (restored.failure == NoKey::NoHardware) {
            FailNoSecureEnclave(broker);
            return kExitProcessed;
        }
    }

    std::optional<Bytes> tokenData;
    std::optional<std::string> publicKey;
    {
        auto access = broker.keys.createAccessControl(kind == ApprovalKind::Biometric
                                                          ? kSecAccessControlBiometryCurrentSet
                                                          : kSecAccessControlUserPresence);
        if (!access) {
            Fail(broker.out, "os_error", 0, "could not create the access control");
            return kExitProcessed;
        }
        auto key = broker.keys.createRandomKey(KeyAttributes{false, access.get()});
        access.reset();
        if (!key) {
            FailNoSecureEnclave(broker);
            return kExitProcessed;
        }
        tokenData = broker.keys.tokenData(*key);
        publicKey = PublicKeyBase64(broker, *key);
    }
    if (!tokenData || !publicKey) {
        Fail(broker.out, "os_error", 0, "key export failed");
        return kExitProcessed;
    }

    status =
        broker.keychain.add(BaseQuery(broker, service, account), *tokenData, kApprovalKeyLabel);
    if (status == errSecDuplicateItem)
        status =
            broker.keychain.update(BaseQuery(broker, service, account), {*tokenData, std::nullopt});
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    ReplyKey(broker, *publicKey, true);
    return kExitProcessed;
}

} // namespace halvo::keychain
