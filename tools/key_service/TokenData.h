// A key's token data: what the service hands out so that it can load the key
// again, authenticated with a key only the service holds.
//
//   "HBKS"  version (1)  nonce (32)  uid (4, big-endian)  kind (1)  fingers digest (32)
//   marshalled TPM2B_PUBLIC  marshalled TPM2B_PRIVATE  HMAC-SHA256 of all before it (32)
//
// A presence key's fingers digest is zero, a biometric key's is not. The body
// must be exactly what SerializeBody writes for what ParseBody reads.
#pragma once

#include "Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tss2/tss2_tpm2_types.h>

namespace halvo::key_service {

using Digest = std::array<std::uint8_t, 32>;
using MacKey = SecretBytes<32>;

enum class KeyKind : std::uint8_t {
    Biometric = 1,
    Presence = 2,
};

struct KeyRecord {
    std::uint32_t uid = 0;
    KeyKind kind = KeyKind::Presence;
    Digest fingersDigest{};

    bool operator==(const KeyRecord&) const = default;
};

struct TokenBody {
    Digest nonce{};
    KeyRecord record;
    TPM2B_PUBLIC publicBlob{};
    TPM2B_PRIVATE privateBlob{};
};

// noDA: the authValue is 256 bits that only the service can derive, so the
// lockout guards against no guess that could succeed, while it would let any
// program that loads a key's blobs lock every DA-protected object of the TPM
// (the service's own keys among them) with a few wrong tries.
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;

constexpr std::size_t kMacSize = 32;
constexpr std::size_t kMaxTokenSize =
    4 + 1 + 32 + 4 + 1 + 32 + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE) + kMacSize;

bool IsValidRecord(const KeyRecord& record);

// An ECC P-256 object with SHA-256 names and no KDF; the callers fill in the rest.
TPM2B_PUBLIC EccP256Template(TPMA_OBJECT attributes);
// The public area the service makes its keys with, without the point.
TPM2B_PUBLIC KeyTemplate();
// Whether `area` is that, with a point on it.
bool IsServiceKey(const TPMT_PUBLIC& area);

// None when the record or the key is not one ParseBody accepts.
std::optional<Bytes> SerializeBody(const TokenBody& body);
std::optional<TokenBody> ParseBody(std::span<const std::uint8_t> data);

// The body followed by its MAC under `macKey`; None as SerializeBody.
std::optional<Bytes> Seal(const TokenBody& body, const MacKey& macKey);
// The MAC is checked before a byte of the body is read.
std::optional<TokenBody> Open(std::span<const std::uint8_t> tokenData, const MacKey& macKey);

// 0x04, X, Y, each coordinate 32 bytes.
std::optional<Bytes> UncompressedPoint(const TPM2B_PUBLIC& publicBlob);

// An ECDSA signature as DER with minimal integers, from big-endian values.
std::optional<Bytes> DerSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// HMAC-SHA256 of the pieces in order.
SecretBytes<32> HmacSha256(std::span<const std::uint8_t> key,
                           std::initializer_list<std::span<const std::uint8_t>> pieces);

} // namespace halvo::key_service
