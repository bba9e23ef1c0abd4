// UTF-8 as RFC 3629 defines it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvo::text {

// Decodes the one UTF-8 sequence at the start of bytes (no overlong form, no
// surrogate, nothing above U+10FFFF). Returns its length, 0 when invalid.
std::size_t DecodeUtf8(std::span<const std::uint8_t> bytes, char32_t& codePoint);

bool IsValidUtf8(std::string_view text);

// The length of the sequence DecodeUtf8 accepts at the start of text, 0 when none.
std::size_t Utf8SequenceLength(std::string_view text);

// The text with every byte that starts no sequence DecodeUtf8 accepts replaced
// by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

} // namespace halvo::text
