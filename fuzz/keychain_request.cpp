// The broker's request intake: standard input read in chunks, the strict JSON
// reader, validation and dispatch over fakes of the ports. Every input gives
// one reply line and exit status 0 or 2; the reader accepts exactly the texts
// a reference parser accepts (but for its own limits: unpaired surrogate
// escapes are kept, numbers beyond a double are infinite, nesting deeper than
// kMaxDepth is refused), with the same values.
#include "Json.h"
#include "Request.h"
#include "fakes/fakes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

using namespace halvo::keychain;

namespace {

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

bool Same(const json::Value& ours, const nlohmann::json& theirs) {
    switch (ours.type) {
    case json::Type::Null:
        return theirs.is_null();
    case json::Type::Boolean:
        return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case json::Type::Number:
        return theirs.is_number() && theirs.get<double>() == ours.number;
    case json::Type::String: {
        if (!theirs.is_string()) return false;
        std::u16string units = Utf16(theirs.get<std::string>());
        return std::u16string_view(ours.string.data(), ours.string.size()) == units;
    }
    case json::Type::Array:
        if (!theirs.is_array() || theirs.size() != ours.array.size()) return false;
        for (std::size_t i = 0; i < ours.array.size(); ++i)
            if (!Same(ours.array[i], theirs[i])) return false;
        return true;
    case json::Type::Object: {
        if (!theirs.is_object()) return false;
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < ours.members.size(); ++i) {
            const auto& name = ours.members[i].first;
            bool later =
                std::any_of(ours.members.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            ours.members.end(), [&](const auto& m) { return m.first == name; });
            if (!later) ++distinct;
        }
        if (distinct != theirs.size()) return false;
        for (const auto& [key, value] : theirs.items()) {
            std::u16string name = Utf16(key);
            const json::Value* member = ours.find(name);
            if (member == nullptr || !Same(*member, value)) return false;
        }
        return true;
    }
    }
    return false;
}

std::size_t Depth(const nlohmann::json& v) {
    std::size_t deepest = 0;
    if (v.is_structured())
        for (const auto& element : v)
            deepest = std::max(deepest, Depth(element));
    return v.is_structured() ? deepest + 1 : 0;
}

void CompareWithReference(std::span<const std::uint8_t> text) {
    std::optional<json::Value> ours = json::Parse(text);
    // The reference ends its input at a NUL byte, which no JSON text holds.
    if (std::find(text.begin(), text.end(), 0) != text.end()) {
        if (ours) std::abort();
        return;
    }
    nlohmann::json theirs;
    try {
        theirs = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // The reference also refuses numbers beyond a double, which read as infinite here.
        std::string why = e.what();
        if (ours && why.find("surrogate") == std::string::npos &&
            why.find("number overflow") == std::string::npos)
            std::abort();
        return;
    }
    // The reference skips a byte order mark, which the broker's reader refuses.
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) return;
    if (!ours) {
        if (Depth(theirs) <= static_cast<std::size_t>(json::kMaxDepth)) std::abort();
        return;
    }
    if (!Same(*ours, theirs)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    CompareWithReference(input);

    fakes::Harness h;
    h.keychain.put(fakes::Harness::kRoot, "a",
                   fakes::FakeApprovalKeys::token(1, ApprovalKind::Presence));
    // Chunks of the sizes the first byte gives, as a pipe may deliver them.
    std::size_t chunk = size > 0 ? 1 + data[0] % 97 : 1, offset = 0;
    Bytes request;
    bool read = ReadRequest(
        [&](void* buffer, std::size_t room) -> ssize_t {
            std::size_t n = std::min({room, chunk, size - offset});
            std::memcpy(buffer, data + offset, n);
            offset += n;
            return static_cast<ssize_t>(n);
        },
        request);
    if (!read) return 0;
    int status = HandleRequest(h.broker, request);
    const std::string& out = h.out.bytes;
    if ((status != kExitProcessed && status != kExitInvalid) || out.empty() || out.back() != '\n' ||
        std::count(out.begin(), out.end(), '\n') != 1 || !nlohmann::json::accept(out))
        std::abort();
    return 0;
}
