// Memory that may hold a secret or a key's material: overwritten with zeros
// before it goes back to the heap, so a reallocation or a copy leaves nothing.
#pragma once

#include "memory/Wiping.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string.h>

namespace halvo::key_service {

using memory::Bytes;
using memory::WipingAllocator;

// A fixed-size secret on the stack or in an object, wiped when it goes.
template <std::size_t N> struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};

    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { explicit_bzero(bytes.data(), N); }

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

} // namespace halvo::key_service
