/*
 * Walks text one sequence at a time, with a single decoder deciding for the length, validity and
 * replacement functions alike what counts as a sequence.
 */
#include "text/Utf8.h"

namespace halvo::text {

std::size_t DecodeUtf8(std::span<const std::uint8_t> bytes, char32_t& codePoint) {
    if (bytes.empty()) return 0;
    unsigned lead = bytes[0];
    std::size_t length;
    char32_t min;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this length. The bytes C0 80 decode to 0,
        // below 0x80, and are refused as overlong.
        length = 2, codePoint = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off by the end of the input is refused without
    // reading past it.
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | static_cast<char32_t>(bytes[i] & 0x3F);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = Utf8SequenceLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::size_t Utf8SequenceLength(std::string_view text) {
    char32_t codePoint;
    return DecodeUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, codePoint);
}

std::string ReplaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (std::size_t length = Utf8SequenceLength(text)) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        } else {
            out += "\xEF\xBF\xBD";
            // Skipping one byte keeps a valid sequence that follows a bad one: E2 41 becomes
            // U+FFFD and then "A".
            text.remove_prefix(1);
        }
    }
    return out;
}

} // namespace halvo::text
