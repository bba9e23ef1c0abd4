// The broker's side of the platform module: opened on the first request that
// needs it, from the one absolute path the build fixed (HALVO_KEYCHAIN_MODULE),
// never from a path searched, taken from the environment or found beside the
// executable. Builds without that path link the platform in.
#pragma once

#include "PlatformModule.h"

#include <string_view>

namespace halvo::keychain::module {

class PlatformLoader {
public:
    PlatformLoader(std::string_view anchor, OpenRunning openRunning, void* context)
        : anchor_(anchor), openRunning_(openRunning), context_(context) {}
    ~PlatformLoader();
    PlatformLoader(const PlatformLoader&) = delete;
    PlatformLoader& operator=(const PlatformLoader&) = delete;

    // The ports, made the first time; null when the module could not be
    // opened or is of another version.
    PlatformPorts* open();

private:
    std::string_view anchor_;
    OpenRunning openRunning_;
    void* context_;
    bool tried_ = false;
    PlatformPorts* ports_ = nullptr;
    decltype(&halvo_keychain_platform_free_1) free_ = nullptr;
};

} // namespace halvo::keychain::module
