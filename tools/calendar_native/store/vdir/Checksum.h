// A checksum over words in four lanes: each step is a bijection of its lane,
// and so is each lane's share of the result, so a change to any one word
// always changes it. Fed in blocks, so that a long index need not be in
// memory whole to be written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvo::calendar::vdir {

class Checksum {
public:
    // Takes the whole 32-byte blocks of `bytes`; returns how many bytes that is.
    std::size_t blocks(std::string_view bytes);
    // The result, with the last bytes (fewer than a block).
    std::uint64_t finish(std::string_view tail) const;

private:
    std::array<std::uint64_t, 4> lane_{0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full,
                                       0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull};
    std::uint64_t length_ = 0;
};

std::uint64_t checksum(std::string_view bytes);

} // namespace halvo::calendar::vdir
