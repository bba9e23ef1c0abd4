#include "Validation.h"

#include "Json.h"

namespace halvo::key_service {

bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message) {
    if (message.empty() || message.size() > kMaxChallengeBytes) return false;
    auto challenge = keychain::json::Parse(message);
    if (!challenge || challenge->type != keychain::json::Type::Object) return false;
    const keychain::json::Value* purpose = challenge->find(u"purpose");
    return purpose != nullptr && purpose->isString(u"halvo.task-permission.v1");
}

namespace {

// The code point at the start of `text` and its length in bytes; 0 for a
// sequence RFC 3629 does not allow (overlong, a surrogate, past U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, char32_t& point) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t first = byte(0);
    std::size_t length = first < 0x80             ? 1
                         : (first & 0xE0) == 0xC0 ? 2
                         : (first & 0xF0) == 0xE0 ? 3
                         : (first & 0xF8) == 0xF0 ? 4
                                                  : 0;
    if (length == 0 || length > text.size()) return 0;
    point = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

bool IsPlainReason(std::string_view reason) {
    std::size_t units = 0;
    while (!reason.empty()) {
        char32_t point = 0;
        std::size_t length = DecodeUtf8(reason, point);
        if (length == 0) return false;
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return false;
        units += point >= 0x10000 ? 2 : 1;
        if (units > kMaxReasonUnits) return false;
        reason.remove_prefix(length);
    }
    return units > 0;
}

} // namespace halvo::key_service
