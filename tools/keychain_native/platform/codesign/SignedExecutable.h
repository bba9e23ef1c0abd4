// An executable with its code signature appended: the signed bytes, a DER CMS
// SignedData signature detached from them, then a fixed trailer holding the
// signature's length (8 bytes, big-endian) and the magic "HALVOSIG".
#pragma once

#include "../CodeSigning.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace halvo::keychain::codesign {

constexpr std::string_view kTrailerMagic = "HALVOSIG";
constexpr std::size_t kTrailerBytes = 16;
// A signature is a few certificates and one signer; anything larger is not one.
constexpr std::uint64_t kMaxSignatureBytes = 1 << 20;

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

// Verifies the signature of the open regular file fd over exactly its signed
// bytes, the chain of its signer up to the anchor, and that the signer's leaf
// is a code-signing certificate. On success team is the leaf's subject OU.
// errSecCSUnsigned when the file carries no signature, errSecCSSignatureFailed
// for anything else that does not verify.
OSStatus VerifySignedExecutable(int fd, const Anchor& anchor, std::string& team);

} // namespace halvo::keychain::codesign
