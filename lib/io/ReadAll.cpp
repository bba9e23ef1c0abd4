/*
 * Reads descriptors in full despite short and interrupted reads. One loop, fill(), does the
 * retrying for both read and pread, and readAll calls it through readUpTo one buffer at a time
 * until a buffer comes back partly filled.
 */
#include "io/ReadAll.h"

#include <array>
#include <cerrno>
#include <unistd.h>

namespace halvo::io {

namespace {

// Fills `into` by calls of `read(at, n)` (at: how much is already in) until
// it is full or a call gives nothing more.
template <typename Read> std::optional<std::size_t> fill(std::span<char> into, Read read) {
    // Each call asks just for the space that is left, and an interrupted one is repeated with the
    // same arguments. An end of file before the span is full is a success with a smaller count,
    // possibly 0.
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = read(got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

std::optional<std::size_t> readUpTo(int fd, std::span<char> into) {
    return fill(into,
                [&](std::size_t at, std::size_t n) { return ::read(fd, into.data() + at, n); });
}

std::optional<std::size_t> readUpToAt(int fd, std::span<char> into, std::uint64_t offset) {
    return fill(into, [&](std::size_t at, std::size_t n) {
        return ::pread(fd, into.data() + at, n, static_cast<off_t>(offset + at));
    });
}

std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string bytes;
    std::array<char, 65536> buffer;
    for (;;) {
        std::optional<std::size_t> n = readUpTo(fd, buffer);
        if (!n) return std::nullopt;
        // Checked before the append, so `bytes` never outgrows the limit. With a limit of 100,
        // exactly 100 bytes pass and 101 give none.
        if (bytes.size() + *n > limit) return std::nullopt;
        bytes.append(buffer.data(), *n);
        // A partly filled buffer means the end was reached. A source of exactly 65536 bytes fills
        // it once and takes a second round that reads 0; an empty source gives an empty string,
        // not none.
        if (*n < buffer.size()) return bytes;
    }
}

} // namespace halvo::io
