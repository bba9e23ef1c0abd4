// UTF-8 and UTF-16 conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvo::keychain {

// Decodes the one UTF-8 sequence at the start of bytes (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF). Returns its length, 0 when invalid.
std::size_t DecodeUtf8(std::span<const std::uint8_t> bytes, char32_t& codePoint);

bool IsValidUtf8(std::string_view text);

// The text as UTF-8 for the ports. An unpaired surrogate is kept in its
// three-byte generalised form rather than replaced, so two different names can
// never reach the keychain as the same name.
std::string ToUtf8(std::u16string_view text);

} // namespace halvo::keychain
