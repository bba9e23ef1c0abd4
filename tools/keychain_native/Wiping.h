// Memory that may hold a secret: the request buffer, decoded secrets and the
// parsed request's strings, wiped before it is freed.
#pragma once

#include "memory/Wiping.h"

#include <string>

namespace halvo::keychain {

using memory::Bytes;
using memory::Wipe;
using memory::WipingAllocator;

// Text of the request as UTF-16 code units, the unit that length rules count in.
using Text = std::basic_string<char16_t, std::char_traits<char16_t>, WipingAllocator<char16_t>>;

} // namespace halvo::keychain
