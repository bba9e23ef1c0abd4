// Memory that may hold a secret or a key's material: overwritten with zeros
// before it goes back to the heap, so a reallocation or a copy leaves nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string.h>
#include <vector>

namespace halvo::key_service {

template <class T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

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
