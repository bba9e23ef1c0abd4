/*
 * Bounds the size of a message before the shared JSON check parses it, and walks a reason one code
 * point at a time until its end or the first point that breaks a rule.
 */
#include "Validation.h"

#include "Challenge.h"
#include "text/Utf8.h"

namespace halvo::key_service {

bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message) {
    if (message.empty() || message.size() > kMaxChallengeBytes) return false;
    return keychain::IsTaskPermissionChallenge(message);
}

bool IsPlainReason(std::string_view reason) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reason.data()),
                                        reason.size());
    std::size_t units = 0;
    while (!bytes.empty()) {
        char32_t point = 0;
        std::size_t length = text::DecodeUtf8(bytes, point);
        if (length == 0) return false;
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return false;
        // A point above U+FFFF takes two units in UTF-16, so 100 of them reach the limit of 200
        // and one more is refused.
        units += point >= 0x10000 ? 2 : 1;
        if (units > kMaxReasonUnits) return false;
        bytes = bytes.subspan(length);
    }
    return units > 0;
}

} // namespace halvo::key_service
