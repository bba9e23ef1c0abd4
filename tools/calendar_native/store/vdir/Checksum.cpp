/*
 * Mixes bytes into a 64-bit checksum, 32 at a time through four lanes, then folds in the lanes and
 * the leftover bytes. Calls to blocks() come before finish(), which takes what they left over.
 */
#include "store/vdir/Checksum.h"

#include <cstring>

namespace halvo::calendar::vdir {

std::size_t Checksum::blocks(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i + 8 * k, 8);
            lane_[k] = (lane_[k] ^ w) * 0xff51afd7ed558ccdull;
            lane_[k] ^= lane_[k] >> 32;
        }
    }
    // For 70 bytes i is 64 here, leaving 6 for finish().
    length_ += i;
    return i;
}

std::uint64_t Checksum::finish(std::string_view tail) const {
    std::uint64_t h = length_ + tail.size();
    for (std::uint64_t l : lane_)
        h = (h ^ l) * 0xc4ceb9fe1a85ec53ull;
    for (char c : tail)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

std::uint64_t checksum(std::string_view bytes) {
    Checksum c;
    return c.finish(bytes.substr(c.blocks(bytes)));
}

} // namespace halvo::calendar::vdir
