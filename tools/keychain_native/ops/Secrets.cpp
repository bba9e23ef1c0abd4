#include "Secrets.h"

#include "../Base64.h"

namespace halvo::keychain {

namespace {
constexpr const char* kProbeAccount = "_probe/engine/probe";
}

ItemQuery BaseQuery(Broker& broker, const std::string& service, const std::string& account) {
    auto context = broker.authentication.newContext();
    context->setInteractionNotAllowed(true);
    return ItemQuery{service, account, false, true, std::move(context)};
}

std::optional<Bytes> ReadItemData(Broker& broker, const std::string& service,
                                  const std::string& account, OSStatus& status) {
    std::optional<Bytes> data;
    status = broker.keychain.copyMatchingData(BaseQuery(broker, service, account), data);
    if (status != errSecSuccess) return std::nullopt;
    return data;
}

int GetItem(Broker& broker, const std::string& service, const std::string& account) {
    OSStatus status = errSecSuccess;
    std::optional<Bytes> data = ReadItemData(broker, service, account, status);
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    if (!data) {
        Fail(broker.out, "os_error", 0, "unexpected item data");
        return kExitProcessed;
    }
    ReplyObject reply;
    reply.reserve(2);
    reply.emplace_back("ok", true);
    reply.emplace_back("secret_b64", Base64Encode(*data));
    Reply(broker.out, reply);
    Wipe(std::get<std::string>(reply.back().second));
    return kExitProcessed;
}

int SetItem(Broker& broker, const std::string& service, const std::string& account,
            std::span<const std::uint8_t> secret, const std::string& label) {
    OSStatus status = broker.keychain.add(BaseQuery(broker, service, account), secret, label);
    if (status == errSecDuplicateItem)
        status = broker.keychain.update(BaseQuery(broker, service, account), {secret, label});
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

int DeleteItem(Broker& broker, const std::string& service, const std::string& account) {
    OSStatus status = broker.keychain.remove(BaseQuery(broker, service, account));
    if (status != errSecSuccess) return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

int Probe(Broker& broker) {
    std::uint32_t bits = 0;
    {
        std::unique_ptr<KeychainRef> keychain;
        OSStatus status = broker.keychain.copyDefault(keychain);
        if (status != errSecSuccess) return FailStatus(broker.out, status);
        if (!keychain) return FailStatus(broker.out, errSecNoSuchKeychain);
        status = broker.keychain.getStatus(*keychain, bits);
        if (status != errSecSuccess) return FailStatus(broker.out, status);
    }
    if ((bits & kSecUnlockStateStatus) == 0) {
        Fail(broker.out, "locked", 0, "the login keychain is locked");
        return kExitProcessed;
    }
    OSStatus status = broker.keychain.copyMatchingAttributes(
        BaseQuery(broker, broker.serviceRoot, kProbeAccount));
    if (status != errSecSuccess && status != errSecItemNotFound)
        return FailStatus(broker.out, status);
    Reply(broker.out, {{"ok", true}});
    return kExitProcessed;
}

} // namespace halvo::keychain
