// Memory that may hold a secret: the request buffer, decoded secrets and the
// parsed request's strings, wiped before it is freed.
#pragma once

#include "memory/Wiping.h"

namespace halvo::keychain {

using memory::Bytes;
using memory::Wipe;
using memory::WipingAllocator;

} // namespace halvo::keychain
