// The approval key's token data: what the keychain item holds so that the TPM
// that made the key can load it again.
//
//   "HBTK"  version (1)  kind (1 biometry, 2 presence)
//   marshalled TPM2B_PUBLIC  marshalled TPM2B_PRIVATE
//
// Nothing may follow the private part.
#pragma once

#include "../../wipe.h"

#include <cstdint>
#include <optional>
#include <span>
#include <tss2/tss2_tpm2_types.h>

namespace halvo::keychain::tpm {

// The confirmation each use of a key needs.
enum class Confirmation : std::uint8_t {
    None = 0, // the throw-away key of the hardware check; never exported
    Biometry = 1,
    Presence = 2,
};

struct KeyBlobs {
    Confirmation kind = Confirmation::None;
    TPM2B_PUBLIC publicPart{};
    TPM2B_PRIVATE privatePart{};
};

// None when the kind is None or a part does not marshal.
std::optional<Bytes> EncodeTokenData(const KeyBlobs& blobs);

// None for anything but the exact form above naming an ECC P-256 ECDSA/SHA-256
// signing key.
std::optional<KeyBlobs> DecodeTokenData(std::span<const std::uint8_t> data);

// The public point of such a key: 0x04, X, Y, each coordinate 32 bytes.
std::optional<Bytes> UncompressedPoint(const TPM2B_PUBLIC& publicPart);

// An ECDSA signature as DER with minimal integers, from the TPM's zero-padded
// big-endian values.
std::optional<Bytes> DerSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

} // namespace halvo::keychain::tpm
