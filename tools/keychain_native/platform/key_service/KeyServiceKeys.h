// Keys and confirmations through the key service: the broker holds a key's
// token data only, and the service asks the person before each signature.
#pragma once

#include "KeyServiceClient.h"
#include "platform/Authentication.h"
#include "platform/Keys.h"

namespace halvo::keychain::key_service {

// What the service's answers (Answer::error) mean to the broker: why token
// data gave no key, and why a signature was refused.
NoKey WhyNoKey(const std::string& error);
PlatformError SignatureError(const std::string& error);

class KeyServiceAuthentication final : public Authentication {
public:
    explicit KeyServiceAuthentication(KeyServiceClient& client) : client_(client) {}
    std::shared_ptr<AuthenticationContext> newContext() override;

private:
    KeyServiceClient& client_;
};

class KeyServiceKeys final : public Keys {
public:
    KeyServiceKeys(KeyServiceClient& client, Authentication& authentication)
        : client_(client), authentication_(authentication) {}

    std::unique_ptr<AccessControl> createAccessControl(std::uint32_t flags) override;
    std::unique_ptr<PrivateKey> createRandomKey(const KeyAttributes& attributes) override;
    std::optional<Bytes> tokenData(const PrivateKey& key) override;
    RestoredKey createWithTokenData(std::span<const std::uint8_t> tokenData,
                                    std::shared_ptr<AuthenticationContext> context) override;
    std::uint32_t accessControlFlags(const PrivateKey& key) override;
    std::unique_ptr<PublicKey> copyPublicKey(const PrivateKey& key) override;
    std::optional<Bytes> externalRepresentation(const PublicKey& key) override;
    SignatureResult createSignature(const PrivateKey& key,
                                    std::span<const std::uint8_t> message) override;

private:
    KeyServiceClient& client_;
    Authentication& authentication_;
};

} // namespace halvo::keychain::key_service
