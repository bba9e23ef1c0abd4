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
    NoTpm,           // no TPM answered, or it stayed busy
    TpmRefused,      // the TPM failed a command: a key of another TPM, say
};

template <class T> using Result = std::variant<T, KeyError>;

struct CreatedKey {
    Bytes tokenData;
    Bytes publicKey; // 0x04, X, Y
};

class KeyStore {
public:
    // `tpm`: a TCTI configuration such as "device:/dev/tpmrm0".
    KeyStore(ServiceSecret secret, std::string tpm);

    Result<CreatedKey> create(std::uint32_t uid, KeyKind kind, const Digest& fingersDigest);
    // An ECDSA P-256 signature of SHA-256(message), DER-encoded.
    Result<Bytes> sign(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid,
                       std::span<const std::uint8_t> message);
    // The key's public point, once it is known to load in this TPM.
    Result<Bytes> open(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid);
    // Whether a TPM answers and makes its storage key; never makes a key.
    bool available();
    Result<KeyRecord> inspect(std::span<const std::uint8_t> tokenData) const;

private:
    ServiceSecret secret_;
    std::string tpm_;
};

} // namespace halvo::key_service
