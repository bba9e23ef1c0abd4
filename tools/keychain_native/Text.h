// The request's text rules, counted in UTF-16 code units, and its bytes.
#pragma once

#include "Json.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace halvo::keychain {

// A string of 1 to maxUnits code units with no code unit below 0x20 and none
// equal to 0x7F. Everything else passes, unpaired surrogates included.
bool PlainText(const json::Value* value, std::size_t maxUnits);

// ServiceRoot itself, or ServiceRoot, ".", and one label of [a-z0-9-]; at most
// 64 code units in all.
bool HalvoService(const json::Value* value, std::string_view serviceRoot);

// The decoded bytes of a Base64 string member holding 1 to maxBytes bytes.
std::optional<Bytes> DecodedBytes(const json::Value* value, std::size_t maxBytes);

} // namespace halvo::keychain
