// The key service on a TPM 2.0, reached through the TCTI loader's default
// search (the kernel's resource manager first, then a simulator on localhost
// port 2321). Keys are children of the owner hierarchy's ECC P-256 storage
// key; only their token data leaves the TPM. Every call opens its own
// connection and flushes every object it loaded before it returns.
#pragma once

#include "../Keys.h"

namespace halvo::keychain::tpm {

class TpmKeys final : public Keys {
public:
    // `authentication` makes the context of a key opened without one.
    explicit TpmKeys(Authentication& authentication);

    std::unique_ptr<AccessControl> createAccessControl(std::uint32_t flags) override;
    std::unique_ptr<PrivateKey> createRandomKey(const KeyAttributes& attributes) override;
    std::optional<Bytes> tokenData(const PrivateKey& key) override;
    std::unique_ptr<PrivateKey>
    createWithTokenData(std::span<const std::uint8_t> tokenData,
                        std::shared_ptr<AuthenticationContext> context) override;
    std::unique_ptr<PublicKey> copyPublicKey(const PrivateKey& key) override;
    std::optional<Bytes> externalRepresentation(const PublicKey& key) override;
    SignatureResult createSignature(const PrivateKey& key,
                                    std::span<const std::uint8_t> message) override;

private:
    Authentication& authentication_;
};

} // namespace halvo::keychain::tpm
