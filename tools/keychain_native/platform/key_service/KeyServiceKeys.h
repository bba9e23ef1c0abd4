// Approval keys through the key service: the broker holds a key's token data
// only, and the service asks the person before each signature.
#pragma once

#include "KeyServiceClient.h"
#include "platform/ApprovalKeys.h"

namespace halvo::keychain::key_service {

// What the service's answers (Answer::error) mean to the broker: why token
// data gave no key, and why a signature was refused.
Refusal KeyRefusal(const std::string& error);
Refusal SignatureRefusal(const std::string& error);

class KeyServiceKeys final : public ApprovalKeys {
public:
    explicit KeyServiceKeys(KeyServiceClient& client) : client_(client) {}

    Confirmations confirmations() override;
    std::optional<NewKey> create(ApprovalKind kind) override;
    Answered<OpenedKey> publicKey(std::span<const std::uint8_t> tokenData) override;
    Answered<Bytes> sign(std::span<const std::uint8_t> tokenData,
                         std::span<const std::uint8_t> message, const std::string& reason,
                         Deadline& deadline) override;

private:
    KeyServiceClient& client_;
};

} // namespace halvo::keychain::key_service
