// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include "Wiping.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvo::keychain {

std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Strict: padding is required, and any character outside the alphabet,
// white space included, makes the text undecodable.
std::optional<Bytes> Base64Decode(std::u16string_view text);

} // namespace halvo::keychain
