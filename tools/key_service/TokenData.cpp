/*
 * Turns a key's nonce, record and TPM blobs into authenticated token bytes and back. Seal
 * serializes the body and appends a MAC; Open splits the MAC off, verifies it, and only then lets
 * ParseBody decode what comes before it. Writing and reading both go through IsValidRecord and
 * IsServiceKey, so a record or key refused in one direction is refused in the other. No state is
 * kept between calls. Failures come back as an empty optional, except in HmacSha256, which aborts
 * the process.
 */
#include "TokenData.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tss2/tss2_mu.h>

namespace halvo::key_service {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'H', 'B', 'K', 'S'};
constexpr std::uint8_t kVersion = 1;
// The record starts at 4 + 1 + 32 = 37 and the TPM blobs at 37 + 4 + 1 + 32 = 74. Parse and
// SerializeBody both use these offsets, and kMaxTokenSize adds up the same field sizes, so a
// layout change has to touch all of them.
constexpr std::size_t kRecordOffset = kMagic.size() + 1 + 32;
constexpr std::size_t kBlobsOffset = kRecordOffset + 4 + 1 + 32;
constexpr std::size_t kCoordinate = 32;

bool IsZero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Left-pads to 32 bytes, since a TPM may return a coordinate without its leading zeros: a 31-byte
// value gets one zero in front. value.size must not exceed 32, or the unsigned subtraction wraps;
// UncompressedPoint ensures this through IsServiceKey.
void AppendCoordinate(Bytes& out, const TPM2B_ECC_PARAMETER& value) {
    out.insert(out.end(), kCoordinate - value.size, 0);
    out.insert(out.end(), value.buffer, value.buffer + value.size);
}

std::optional<TokenBody> Parse(std::span<const std::uint8_t> data) {
    // The size test comes first so that the magic, the version and the fixed fields up to offset
    // 74 can be read without further bounds checks.
    if (data.size() < kBlobsOffset || data.size() > kMaxTokenSize - kMacSize ||
        !std::equal(kMagic.begin(), kMagic.end(), data.begin()) || data[kMagic.size()] != kVersion)
        return std::nullopt;
    TokenBody body;
    std::copy_n(data.begin() + kMagic.size() + 1, 32, body.nonce.begin());
    const std::uint8_t* record = data.data() + kRecordOffset;
    body.record.uid = std::uint32_t{record[0]} << 24 | std::uint32_t{record[1]} << 16 |
                      std::uint32_t{record[2]} << 8 | record[3];
    // Any byte can land in kind here; IsValidRecord below refuses the ones that are not
    // enumerators.
    body.record.kind = static_cast<KeyKind>(record[4]);
    std::copy_n(record + 5, 32, body.record.fingersDigest.begin());
    if (!IsValidRecord(body.record)) return std::nullopt;
    std::size_t offset = kBlobsOffset;
    // Each unmarshal starts at offset and moves it past what it read, so the public blob must come
    // first. Ending anywhere but at data.size() means trailing bytes, which are refused.
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(data.data(), data.size(), &offset, &body.publicBlob) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(data.data(), data.size(), &offset, &body.privateBlob) !=
            TSS2_RC_SUCCESS ||
        offset != data.size() || body.privateBlob.size == 0 ||
        !IsServiceKey(body.publicBlob.publicArea))
        return std::nullopt;
    return body;
}

} // namespace

bool IsValidRecord(const KeyRecord& record) {
    switch (record.kind) {
    case KeyKind::Biometric:
        return !IsZero(record.fingersDigest);
    case KeyKind::Presence:
        return IsZero(record.fingersDigest);
    }
    // Reached when kind holds a value outside the enumeration, such as 0 or 3 read from a token.
    return false;
}

TPM2B_PUBLIC EccP256Template(TPMA_OBJECT attributes) {
    // Zeroing leaves authPolicy and the point empty. It also leaves symmetric and scheme at 0,
    // which is not TPM2_ALG_NULL, so callers have to set both.
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = attributes;
    t.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    t.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

TPM2B_PUBLIC KeyTemplate() {
    TPM2B_PUBLIC t = EccP256Template(kKeyAttributes);
    TPMS_ECC_PARMS& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    return t;
}

// Must stay in step with KeyTemplate: a field set differently there makes every new key fail here.
// The type is compared before the ECC members of the unions are read, and the coordinate limits
// are what AppendCoordinate relies on.
bool IsServiceKey(const TPMT_PUBLIC& area) {
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    return area.type == TPM2_ALG_ECC && area.nameAlg == TPM2_ALG_SHA256 &&
           area.objectAttributes == kKeyAttributes && area.authPolicy.size == 0 &&
           ecc.symmetric.algorithm == TPM2_ALG_NULL && ecc.scheme.scheme == TPM2_ALG_ECDSA &&
           ecc.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256 &&
           ecc.curveID == TPM2_ECC_NIST_P256 && ecc.kdf.scheme == TPM2_ALG_NULL &&
           area.unique.ecc.x.size > 0 && area.unique.ecc.x.size <= kCoordinate &&
           area.unique.ecc.y.size > 0 && area.unique.ecc.y.size <= kCoordinate;
}

std::optional<Bytes> SerializeBody(const TokenBody& body) {
    if (!IsValidRecord(body.record) || body.privateBlob.size == 0 ||
        !IsServiceKey(body.publicBlob.publicArea))
        return std::nullopt;
    // Allocated at the largest token size so the marshalling has room, then cut to the final
    // offset once the blobs' real lengths are known.
    Bytes out(kMaxTokenSize);
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    out[kMagic.size()] = kVersion;
    std::copy(body.nonce.begin(), body.nonce.end(), out.begin() + kMagic.size() + 1);
    std::uint8_t* record = out.data() + kRecordOffset;
    // Most significant byte first, matching the shifts in Parse: uid 1000 (0x3E8) becomes 00 00 03
    // E8.
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<std::uint8_t>(body.record.uid >> (24 - 8 * i));
    record[4] = static_cast<std::uint8_t>(body.record.kind);
    std::copy(body.record.fingersDigest.begin(), body.record.fingersDigest.end(), record + 5);
    std::size_t offset = kBlobsOffset;
    if (Tss2_MU_TPM2B_PUBLIC_Marshal(&body.publicBlob, out.data(), out.size(), &offset) !=
            TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Marshal(&body.privateBlob, out.data(), out.size(), &offset) !=
            TSS2_RC_SUCCESS)
        return std::nullopt;
    out.resize(offset);
    return out;
}

std::optional<TokenBody> ParseBody(std::span<const std::uint8_t> data) {
    std::optional<TokenBody> body = Parse(data);
    if (!body) return std::nullopt;
    // One body, one encoding: a size field that disagrees with what it
    // covers, or padding the marshalling skipped, is refused here.
    std::optional<Bytes> again = SerializeBody(*body);
    // The four-iterator form of std::equal also compares lengths, so a shorter or longer
    // re-encoding fails too.
    if (!again || !std::equal(again->begin(), again->end(), data.begin(), data.end()))
        return std::nullopt;
    return body;
}

std::optional<Bytes> Seal(const TokenBody& body, const MacKey& macKey) {
    std::optional<Bytes> out = SerializeBody(body);
    if (!out) return std::nullopt;
    // Computed before the insert, which may reallocate the buffer that the span over *out points
    // into.
    SecretBytes<32> mac = HmacSha256({macKey.data(), macKey.size()}, {*out});
    out->insert(out->end(), mac.bytes.begin(), mac.bytes.end());
    return out;
}

std::optional<TokenBody> Open(std::span<const std::uint8_t> tokenData, const MacKey& macKey) {
    // A token of 32 bytes or fewer has no body, and below 32 the subtraction on the next line
    // would wrap.
    if (tokenData.size() <= kMacSize || tokenData.size() > kMaxTokenSize) return std::nullopt;
    std::span<const std::uint8_t> body = tokenData.first(tokenData.size() - kMacSize);
    SecretBytes<32> mac = HmacSha256({macKey.data(), macKey.size()}, {body});
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a guessed MAC was right.
    if (CRYPTO_memcmp(mac.data(), tokenData.data() + body.size(), kMacSize) != 0)
        return std::nullopt;
    return ParseBody(body);
}

std::optional<Bytes> UncompressedPoint(const TPM2B_PUBLIC& publicBlob) {
    if (!IsServiceKey(publicBlob.publicArea)) return std::nullopt;
    Bytes point{0x04};
    AppendCoordinate(point, publicBlob.publicArea.unique.ecc.x);
    AppendCoordinate(point, publicBlob.publicArea.unique.ecc.y);
    return point;
}

std::optional<Bytes> DerSignature(std::span<const std::uint8_t> r,
                                  std::span<const std::uint8_t> s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On failure all three
    // objects are therefore freed here, null ones included, while after success freeing sig frees
    // the numbers as well.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    std::optional<Bytes> out;
    // The first call only measures. The second writes and advances the pointer it is given, hence
    // the separate p.
    int length = i2d_ECDSA_SIG(sig, nullptr);
    if (length > 0) {
        out.emplace(static_cast<std::size_t>(length));
        unsigned char* p = out->data();
        if (i2d_ECDSA_SIG(sig, &p) != length) out.reset();
    }
    ECDSA_SIG_free(sig);
    return out;
}

SecretBytes<32> HmacSha256(std::span<const std::uint8_t> key,
                           std::initializer_list<std::span<const std::uint8_t>> pieces) {
    // The pieces are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the
    // same result; the caller's choice of pieces has to keep messages distinct.
    Bytes message;
    for (auto piece : pieces)
        message.insert(message.end(), piece.begin(), piece.end());
    SecretBytes<32> out;
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
              message.size(), out.data(), &size) ||
        size != out.size())
        std::abort(); // only a broken libcrypto fails here; no key may come of it
    return out;
}

} // namespace halvo::key_service
