// Memory that may hold a secret: every buffer is overwritten with zeros before
// it goes back to the heap, so a reallocation or a copy leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string.h>
#include <vector>

namespace halvo::memory {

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

template <class Container> void Wipe(Container& c) noexcept {
    if (!c.empty()) explicit_bzero(c.data(), c.size() * sizeof(*c.data()));
}

} // namespace halvo::memory
