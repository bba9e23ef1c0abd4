// Notices on the person's desktop, for a confirmation whose own prompt shows
// nothing of what it approves (a fingerprint scan).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvo::keychain {

struct Notice {
    std::string appName;
    std::string summary;
    std::string body; // plain text
    // Gone by itself then, should nothing close it.
    std::chrono::milliseconds expiresAfter{0};
};

class Notifications {
public:
    virtual ~Notifications() = default;
    // The shown notice's id; none when nothing could show it.
    virtual std::optional<std::uint32_t> show(const Notice& notice) = 0;
    virtual void close(std::uint32_t id) = 0;
};

} // namespace halvo::keychain
