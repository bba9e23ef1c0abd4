// The keychain served by the Secret Service on the session bus (libsecret):
// GNOME Keyring, KeePassXC and KWallet all serve it. The login keychain is
// the collection behind the alias "default"; an item is a secret with the
// attributes service and account under the generic schema, so secret-tool
// finds it. Nothing here ever shows or completes a prompt.
#pragma once

#include "../Keychain.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::keychain::secret_service {

class ServiceConnection;

class SecretServiceKeychain final : public Keychain {
public:
    // The service is reached on the session bus that DBUS_SESSION_BUS_ADDRESS
    // names at the first call.
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    OSStatus copyMatchingData(const ItemQuery& query, std::optional<Bytes>& data) override;
    OSStatus copyMatchingAttributes(const ItemQuery& query) override;
    OSStatus add(const ItemQuery& query, std::span<const std::uint8_t> data,
                 const std::string& label) override;
    OSStatus update(const ItemQuery& query, const ItemUpdate& changes) override;
    OSStatus remove(const ItemQuery& query) override;
    OSStatus defaultKeychainStatus(bool& unlocked) override;
    // Prompts are refused whatever this says; kept for the port's contract.
    void setUserInteractionAllowed(bool) override {}

    // The connection the keychain's calls go over, for what else the broker
    // does on the same session bus.
    ServiceConnection& connection() { return *connection_; }

private:
    std::unique_ptr<ServiceConnection> connection_;
};

} // namespace halvo::keychain::secret_service
