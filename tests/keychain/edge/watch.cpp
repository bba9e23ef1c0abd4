/*
 * Replaces the global operator new and delete for the whole program and stands in front of
 * pthread_create, so a test can see what freed memory still holds and can make thread starts fail.
 * The deletes defined here go through Release, which searches a block before handing it to free.
 * WatchFreedBlocksFor sets the text and restarts the count; StopWatching ends the search but
 * leaves the count readable. All this state is global to the process, so a test has to switch it
 * back itself.
 */
#include "watch.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <new>
#include <pthread.h>

namespace halvo::keychain::edge {

namespace {

// Kept off the heap, which it watches.
char needle[256];
std::size_t needleSize = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> holding{0};
std::atomic<bool> failThreads{false};

void Inspect(void* block) noexcept {
    if (block == nullptr || !watching.load()) return;
    // Must run before free, which may overwrite the block. The usable size can exceed the size
    // asked for, and a block counts once however often the text occurs in it.
    if (memmem(block, malloc_usable_size(block), needle, needleSize) != nullptr) ++holding;
}

void* Allocate(std::size_t size) {
    // malloc(0) may return null, which would be taken for exhausted memory, so a zero size asks
    // for one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void Release(void* block) noexcept {
    Inspect(block);
    std::free(block);
}

} // namespace

void WatchFreedBlocksFor(std::string_view text) {
    // Longer text is cut to its first 256 bytes. Empty text would match every block.
    needleSize = text.size() < sizeof needle ? text.size() : sizeof needle;
    std::memcpy(needle, text.data(), needleSize);
    holding = 0;
    watching = true;
}

std::size_t FreedBlocksHolding() {
    return holding.load();
}

void StopWatching() {
    watching = false;
}

void FailThreadCreation(bool fail) {
    failThreads = fail;
}

} // namespace halvo::keychain::edge

using halvo::keychain::edge::Allocate;
using halvo::keychain::edge::Release;

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Release(block);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    // pthread_create returns its error number and does not set errno.
    if (halvo::keychain::edge::failThreads.load()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition that follows this one in the search order; calling
    // pthread_create by name would come straight back here.
    static auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}
