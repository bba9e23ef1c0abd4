// UTF-8 and UTF-16 conversions.
#pragma once

#include "text/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvo::keychain {

using text::DecodeUtf8;
using text::IsValidUtf8;

// The text as UTF-8 for the ports. An unpaired surrogate is kept in its
// three-byte generalised form rather than replaced, so two different names can
// never reach the keychain as the same name.
std::string ToUtf8(std::u16string_view text);

} // namespace halvo::keychain
