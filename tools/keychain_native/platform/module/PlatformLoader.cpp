#include "PlatformLoader.h"

#ifdef HALVO_KEYCHAIN_MODULE
#include <dlfcn.h>
#endif

namespace halvo::keychain::module {

#ifdef HALVO_KEYCHAIN_MODULE
static_assert(HALVO_KEYCHAIN_MODULE[0] == '/', "the platform module's path must be absolute");
#endif

PlatformPorts* PlatformLoader::open() {
    if (tried_) return ports_;
    tried_ = true;
#ifdef HALVO_KEYCHAIN_MODULE
    // A path with a slash is opened as it is: dlopen searches nothing for it.
    // Every symbol is bound here, so that a module or library missing one
    // fails before the caller check rather than in the middle of a request.
    // Never closed: GLib's types cannot be unregistered.
    void* handle = ::dlopen(HALVO_KEYCHAIN_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto make = reinterpret_cast<decltype(&halvo_keychain_platform_make_1)>(
        ::dlsym(handle, HALVO_KEYCHAIN_PLATFORM_MAKE));
    free_ = reinterpret_cast<decltype(&halvo_keychain_platform_free_1)>(
        ::dlsym(handle, HALVO_KEYCHAIN_PLATFORM_FREE));
    if (make == nullptr || free_ == nullptr) return nullptr;
#else
    auto make = &halvo_keychain_platform_make_1;
    free_ = &halvo_keychain_platform_free_1;
#endif
    ports_ = make(anchor_.data(), anchor_.size(), openRunning_, context_);
    return ports_;
}

PlatformLoader::~PlatformLoader() {
    if (ports_ != nullptr) free_(ports_);
}

} // namespace halvo::keychain::module
