// The approval key: a hardware-bound P-256 key whose token data is kept as the
// data of an ordinary secret item.
#pragma once

#include "../Broker.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace halvo::keychain {

enum class ApprovalKind { Biometric, Presence };

int ApprovalKey(Broker& broker, const std::string& service, const std::string& account,
                ApprovalKind kind);

RestoredKey RestoreKey(Broker& broker, std::span<const std::uint8_t> tokenData,
                       std::shared_ptr<AuthenticationContext> context);

// The 65-byte public point in Base64; none when it cannot be read.
std::optional<std::string> PublicKeyBase64(Broker& broker, const PrivateKey& key);

} // namespace halvo::keychain
