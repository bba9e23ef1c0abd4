// Reading a descriptor to its end, beside writeAll: every loop over read(2)
// in the tools is one of these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo::io {

// Every byte up to the end, again after short and interrupted reads. None when
// a read fails or when there are more than `limit` bytes: a source that keeps
// growing is never read into memory without bound.
std::optional<std::string> readAll(int fd, std::size_t limit);

// Fills `into` from the descriptor until it is full or the end comes; the
// number of bytes read, none when a read fails. A caller that expects n bytes
// asks for n + 1 to learn that the source held more.
std::optional<std::size_t> readUpTo(int fd, std::span<char> into);
// The same from `offset` on, leaving the descriptor's own offset alone.
std::optional<std::size_t> readUpToAt(int fd, std::span<char> into, std::uint64_t offset);

} // namespace halvo::io
