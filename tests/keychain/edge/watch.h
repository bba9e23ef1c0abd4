// Hooks of this test program into the C++ heap and thread creation: freed
// blocks are searched for a text before they go back, and thread creation can
// be made to fail as it does at the system's thread limit.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvo::keychain::edge {

// Counts, from now on, the freed heap blocks that still hold text.
void WatchFreedBlocksFor(std::string_view text);
std::size_t FreedBlocksHolding();
void StopWatching();

void FailThreadCreation(bool fail);

} // namespace halvo::keychain::edge
