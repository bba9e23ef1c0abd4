// Hardware-bound P-256 keys: made inside the secure key hardware, reopened
// from their token data, used for ECDSA signatures over SHA-256.
#pragma once

#include "../Wiping.h"
#include "Authentication.h"
#include "Status.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace halvo::keychain {

// Access-control flags: private-key use plus the confirmation each use needs.
constexpr std::uint32_t kSecAccessControlBiometryCurrentSet = 0x40000008;
constexpr std::uint32_t kSecAccessControlUserPresence = 0x40000001;

class AccessControl {
public:
    virtual ~AccessControl() = default;
};

class PublicKey {
public:
    virtual ~PublicKey() = default;
};

class PrivateKey {
public:
    virtual ~PrivateKey() = default;
};

// A new key's attributes: always P-256 in the secure key hardware.
struct KeyAttributes {
    bool permanent = false;
    const AccessControl* accessControl = nullptr; // none: no usage rule
};

// Why token data gave no key. Only OpensNoKey says anything about the data;
// the others say the hardware could not tell now.
enum class NoKey {
    OpensNoKey,  // the data is no key of this machine and user
    Unavailable, // busy, or no answer in time: try again
    NoHardware,  // no usable key hardware now
};

struct RestoredKey {
    std::unique_ptr<PrivateKey> key;
    NoKey failure = NoKey::Unavailable; // when there is no key
};

struct SignatureResult {
    std::optional<Bytes> signature; // DER ECDSA signature
    // Besides the authentication's own: keychain statuses errSecNotAvailable
    // (busy, or no answer: try again) and errSecMissingEntitlement (this
    // program may not use the key).
    std::optional<PlatformError> error;
};

class Keys {
public:
    virtual ~Keys() = default;

    // Accessible when unlocked, this device only, with the given flags; none on failure.
    virtual std::unique_ptr<AccessControl> createAccessControl(std::uint32_t flags) = 0;
    // None when the hardware does not make the key.
    virtual std::unique_ptr<PrivateKey> createRandomKey(const KeyAttributes& attributes) = 0;
    // The "toid" entry of the key's attributes, when it is a data object.
    virtual std::optional<Bytes> tokenData(const PrivateKey& key) = 0;
    // Reopens a key from its token data; the context, when given, serves the
    // authentication its use demands.
    virtual RestoredKey createWithTokenData(std::span<const std::uint8_t> tokenData,
                                            std::shared_ptr<AuthenticationContext> context) = 0;
    // The confirmation the key's use asks for: kSecAccessControlBiometryCurrentSet
    // or kSecAccessControlUserPresence; 0 when unknown.
    virtual std::uint32_t accessControlFlags(const PrivateKey& key) = 0;
    virtual std::unique_ptr<PublicKey> copyPublicKey(const PrivateKey& key) = 0;
    // 65 bytes: 0x04, X, Y.
    virtual std::optional<Bytes> externalRepresentation(const PublicKey& key) = 0;
    // Blocks while the key's authentication runs.
    virtual SignatureResult createSignature(const PrivateKey& key,
                                            std::span<const std::uint8_t> message) = 0;
};

} // namespace halvo::keychain
