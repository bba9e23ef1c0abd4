// The status the code-signing service answers with: 0 is success.
#pragma once

#include <cstdint>

namespace halvo::caller {

using OSStatus = std::int32_t;

constexpr OSStatus errSecSuccess = 0;

} // namespace halvo::caller
