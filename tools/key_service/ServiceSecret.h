// The service secret: 32 random bytes in a file of the service's state
// directory that only the service's user reads. Every key's authValue and the
// token data's MAC key derive from it, so whoever reads it can use every key.
#pragma once

#include "Bytes.h"
#include "TokenData.h"

#include <filesystem>
#include <variant>

namespace halvo::key_service {

enum class SecretError {
    NotARegularFile, // a link, a directory, a device, ...
    WrongMode,       // anything but 0600
    WrongOwner,      // not the process's effective user
    WrongSize,
    Unreadable, // the file or its directory could not be read, made or written
};

class ServiceSecret {
public:
    static constexpr std::size_t kSize = 32;

    // Reads the file at `path`, making it with fresh random bytes when there
    // is none. Refuses a file it did not find as it makes one.
    static std::variant<ServiceSecret, SecretError> OpenOrCreate(const std::filesystem::path& path);

    // The authValue of the key made with `nonce`.
    SecretBytes<32> authValue(const Digest& nonce) const;
    // The key of the token data's MAC.
    MacKey tokenMacKey() const;

private:
    ServiceSecret() = default;
    SecretBytes<kSize> secret_;
};

} // namespace halvo::key_service
