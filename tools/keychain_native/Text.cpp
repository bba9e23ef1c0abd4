/*
 * Checks single request members before an operation uses them; a null pointer, meaning an absent
 * member, fails just like a value of the wrong type.
 */
#include "Text.h"

#include "Base64.h"

namespace halvo::keychain {

bool PlainText(const json::Value* value, std::size_t maxUnits) {
    if (value == nullptr || value->type != json::Type::String) return false;
    const Text& s = value->string;
    if (s.empty() || s.size() > maxUnits) return false;
    for (char16_t unit : s)
        if (unit < 0x20 || unit == 0x7F) return false;
    return true;
}

bool HalvoService(const json::Value* value, std::string_view serviceRoot) {
    if (!PlainText(value, 64)) return false;
    const Text& s = value->string;
    if (s.size() < serviceRoot.size()) return false;
    for (std::size_t i = 0; i < serviceRoot.size(); ++i)
        if (s[i] != static_cast<unsigned char>(serviceRoot[i])) return false;
    // With the root "a.b", "a.b" and "a.b.c-1" pass, while "a.bc" and "a.b." fail at the separator
    // test and "a.b.c.d" fails at its last dot.
    if (s.size() == serviceRoot.size()) return true;
    if (s[serviceRoot.size()] != u'.' || s.size() == serviceRoot.size() + 1) return false;
    for (std::size_t i = serviceRoot.size() + 1; i < s.size(); ++i) {
        char16_t c = s[i];
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-')) return false;
    }
    return true;
}

std::optional<Bytes> DecodedBytes(const json::Value* value, std::size_t maxBytes) {
    if (value == nullptr || value->type != json::Type::String) return std::nullopt;
    auto bytes = Base64Decode(value->string);
    // The limit applies to the decoded size, so the Base64 text itself may be about a third
    // longer.
    if (!bytes || bytes->empty() || bytes->size() > maxBytes) return std::nullopt;
    return bytes;
}

} // namespace halvo::keychain
