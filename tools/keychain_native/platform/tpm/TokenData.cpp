/*
 * Packs a key's two TPM blobs into one byte string, reads them back, and converts the TPM's
 * elliptic-curve values into an uncompressed point and a DER signature. Encoding and decoding
 * mirror each other: both use the header constants below and leave the layout of the blobs to the
 * TSS marshalling functions. IsApprovalKey guards both decoding and the point, so a key of another
 * shape gets through neither.
 */
#include "TokenData.h"

#include <algorithm>
#include <array>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <tss2/tss2_mu.h>

namespace halvo::keychain::tpm {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'H', 'B', 'T', 'K'};
constexpr std::uint8_t kVersion = 1;
// Four magic bytes, then the version at index 4 and the kind at index 5, so the marshalled parts
// start at offset 6.
constexpr std::size_t kHeader = kMagic.size() + 2;
constexpr std::size_t kCoordinate = 32;

// The upper bound on the coordinate sizes is a precondition of AppendCoordinate, not just a check
// of form.
bool IsApprovalKey(const TPMT_PUBLIC& area) {
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    return area.type == TPM2_ALG_ECC && area.nameAlg == TPM2_ALG_SHA256 &&
           (area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0 &&
           (area.objectAttributes & (TPMA_OBJECT_DECRYPT | TPMA_OBJECT_RESTRICTED)) == 0 &&
           ecc.curveID == TPM2_ECC_NIST_P256 && ecc.scheme.scheme == TPM2_ALG_ECDSA &&
           ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256 &&
           area.unique.ecc.x.size <= kCoordinate && area.unique.ecc.y.size <= kCoordinate;
}

void AppendCoordinate(Bytes& out, const TPM2B_ECC_PARAMETER& value) {
    // Pads on the left to a fixed width: a 30-byte value gets two zero bytes in front. A size
    // above 32 would wrap the unsigned subtraction.
    out.insert(out.end(), kCoordinate - value.size, 0);
    out.insert(out.end(), value.buffer, value.buffer + value.size);
}

} // namespace

std::optional<Bytes> EncodeTokenData(const KeyBlobs& blobs) {
    if (blobs.kind == Confirmation::None) return std::nullopt;
    // The structs' in-memory sizes serve as room for their marshalled forms; the resize below cuts
    // the buffer to what was written.
    Bytes out(kHeader + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    out[kMagic.size()] = kVersion;
    out[kMagic.size() + 1] = static_cast<std::uint8_t>(blobs.kind);
    std::size_t offset = kHeader;
    if (Tss2_MU_TPM2B_PUBLIC_Marshal(&blobs.publicPart, out.data(), out.size(), &offset) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Marshal(&blobs.privatePart, out.data(), out.size(), &offset) !=
            TSS2_RC_SUCCESS)
        return std::nullopt;
    out.resize(offset);
    return out;
}

std::optional<KeyBlobs> DecodeTokenData(std::span<const std::uint8_t> data) {
    if (data.size() < kHeader || !std::equal(kMagic.begin(), kMagic.end(), data.begin()) ||
        data[kMagic.size()] != kVersion)
        return std::nullopt;
    KeyBlobs blobs;
    std::uint8_t kind = data[kMagic.size() + 1];
    if (kind != static_cast<std::uint8_t>(Confirmation::Biometry) &&
        kind != static_cast<std::uint8_t>(Confirmation::Presence))
        return std::nullopt;
    blobs.kind = static_cast<Confirmation>(kind);
    // Each call moves the offset past the part it read, so after both it must equal the input's
    // length.
    std::size_t offset = kHeader;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(data.data(), data.size(), &offset, &blobs.publicPart) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(data.data(), data.size(), &offset, &blobs.privatePart) !=
            TSS2_RC_SUCCESS ||
        offset != data.size() || blobs.privatePart.size == 0 ||
        !IsApprovalKey(blobs.publicPart.publicArea))
        return std::nullopt;
    return blobs;
}

std::optional<Bytes> UncompressedPoint(const TPM2B_PUBLIC& publicPart) {
    if (!IsApprovalKey(publicPart.publicArea)) return std::nullopt;
    Bytes point{0x04};
    AppendCoordinate(point, publicPart.publicArea.unique.ecc.x);
    AppendCoordinate(point, publicPart.publicArea.unique.ecc.y);
    return point;
}

std::optional<Bytes> DerSignature(std::span<const std::uint8_t> r,
                                  std::span<const std::uint8_t> s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then they are freed one
    // by one, and the free functions accept null; afterwards ECDSA_SIG_free releases them too.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    std::optional<Bytes> out;
    // Called with null, this only measures. The second call writes and advances the pointer it is
    // given, hence the separate variable p.
    int length = i2d_ECDSA_SIG(sig, nullptr);
    if (length > 0) {
        out.emplace(static_cast<std::size_t>(length));
        unsigned char* p = out->data();
        if (i2d_ECDSA_SIG(sig, &p) != length) out.reset();
    }
    ECDSA_SIG_free(sig);
    return out;
}

} // namespace halvo::keychain::tpm
