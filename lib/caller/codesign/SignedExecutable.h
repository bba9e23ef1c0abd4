// An executable with its code signature appended: the signed part, a DER CMS
// SignedData signature detached from it, then a fixed trailer holding the
// signature's length (8 bytes, big-endian) and the magic "HALVOSIG". The
// signed part is the program followed by its identifier record: the signing
// identifier, its length (8 bytes, big-endian) and the magic "HALVOIDN".
#pragma once

#include "../CodeSigning.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::caller::codesign {

constexpr std::string_view kTrailerMagic = "HALVOSIG";
constexpr std::size_t kTrailerBytes = 16;
// A signature is a few certificates and one signer; anything larger is not one.
constexpr std::uint64_t kMaxSignatureBytes = 1 << 20;

constexpr std::string_view kIdentifierMagic = "HALVOIDN";
constexpr std::size_t kIdentifierTrailerBytes = 16;
constexpr std::size_t kMaxIdentifierBytes = 255;

// 1 to 255 bytes of [A-Za-z0-9.-]: a reverse-DNS name.
bool IsSigningIdentifier(std::string_view identifier);

// The root certificate every signature must chain to. A PEM text without a
// certificate gives no anchor, and then nothing verifies.
class Anchor {
public:
    // Read when first needed, by VerifySignedExecutable: a broker that only
    // tells its version never starts OpenSSL.
    explicit Anchor(std::string_view pem) : pem_(pem) {}
    X509* certificate() const;

private:
    std::string pem_;
    mutable std::once_flag read_;
    mutable std::unique_ptr<X509, decltype(&X509_free)> certificate_{nullptr, X509_free};
};

struct SignedBy {
    std::string team; // the leaf's subject OU
    // None when the signed part does not end in a valid identifier record.
    std::optional<std::string> identifier;
};

// Verifies the signature of the open regular file fd over exactly its signed
// part and the chain of its signer up to the anchor. The signer must be a
// code-signing leaf that is no CA, may sign (digitalSignature, when its key
// usage is restricted), and must have signed attributes over a SHA-256,
// SHA-384 or SHA-512 digest. errSecCSUnsigned when the file carries no
// signature, errSecCSSignatureFailed for anything else that does not verify.
OSStatus VerifySignedExecutable(int fd, const Anchor& anchor, SignedBy& signer);

} // namespace halvo::caller::codesign
