// The service's keys on a TPM 2.0, reached through exactly the TCTI the
// store is given (never the loader's default search, which ends at a TCP
// simulator any local user may run). A key is a child of the owner hierarchy's ECC P-256 storage
// key with an authValue derived from the service secret, which the service sends only as the key of
// a salted HMAC session. Every call opens its own connection and flushes every object and session
// it made before it returns.
//
// Confirming the person is up to the caller, before `sign`.
#pragma once

#include "ServiceSecret.h"
#include "TokenData.h"

#include <string>
#include <variant>

namespace halvo::key_service {

enum class KeyError {
    InvalidArgument, // a record no token data may hold
    InvalidToken,    // token data this service did not make, or changed since
    WrongUser,       // the key is another user's
    ForeignKey,      // the TPM says the key is not under its storage key
    Busy,            // the TPM stayed busy, out of memory or locked out
    NoTpm,           // no TPM answered, or it failed otherwise
};

template <class T> using Result = std::variant<T, KeyError>;

struct CreatedKey {
    Bytes tokenData;
    Bytes publicKey; // 0x04, X, Y
};

class Keys {
public:
    virtual ~Keys() = default;
    virtual Result<CreatedKey> create(std::uint32_t uid, KeyKind kind,
                                      const Digest& fingersDigest) = 0;
    // An ECDSA P-256 signature of SHA-256(message), DER-encoded.
    virtual Result<Bytes> sign(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid,
                               std::span<const std::uint8_t> message) = 0;
    // The key's public point, once it is known to load in this TPM.
    virtual Result<Bytes> open(std::span<const std::uint8_t> tokenData,
                               std::uint32_t callerUid) = 0;
    // Whether a TPM answers and makes its storage key; never makes a key.
    virtual bool available() = 0;
    virtual Result<KeyRecord> inspect(std::span<const std::uint8_t> tokenData) const = 0;
};

class KeyStore : public Keys {
public:
    // `tpm`: a TCTI configuration such as "device:/dev/tpmrm0".
    KeyStore(ServiceSecret secret, std::string tpm);

    Result<CreatedKey> create(std::uint32_t uid, KeyKind kind,
                              const Digest& fingersDigest) override;
    Result<Bytes> sign(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid,
                       std::span<const std::uint8_t> message) override;
    Result<Bytes> open(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid) override;
    bool available() override;
    Result<KeyRecord> inspect(std::span<const std::uint8_t> tokenData) const override;

private:
    ServiceSecret secret_;
    std::string tpm_;
};

} // namespace halvo::key_service
