/*
 * Checks UTF-8 by hand and leaves case and equivalence to ICU. utf8SequenceLength is the single
 * judge of what is well formed, and validUtf8 walks a text with it. The comparing and searching
 * functions convert to UTF-16 first, so the indexes in containsCanonically count UTF-16 units, not
 * bytes.
 */
#include "Text.h"

#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace halvo::calendar {
namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

icu::UnicodeString composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString out;
    // Normalizing reports into the same status, so the one check below covers both a missing
    // normalizer and a failed conversion.
    if (U_SUCCESS(status)) out = nfc->normalize(unicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

// True at the end of the text and before a character that does not combine
// with the one in front of it.
bool atBoundary(const icu::UnicodeString& s, int32_t index) {
    return index >= s.length() || u_getCombiningClass(s.char32At(index)) == 0;
}

} // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t len;
    // Bounds for the second byte only. The narrowed cases shut out overlong forms and values above
    // U+10FFFF: E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, so they return 0 like stray continuation bytes
    // and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below; a sequence cut off by the end of the text counts as
    // malformed.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t len = utf8SequenceLength(text, i)) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so E2 82 41 gives two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return unicode(a).caseCompare(unicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string lowercase(std::string_view text) {
    std::string out;
    unicode(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool containsCanonically(std::string_view text, std::string_view part) {
    icu::UnicodeString haystack = composed(text);
    icu::UnicodeString needle = composed(part);
    if (needle.isEmpty()) return false;
    // A rejected match does not end the search. Looking for "e" in e, U+0331, e: the match at 0
    // fails because a mark follows it, and the one at 2 counts.
    for (int32_t at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
        if (atBoundary(haystack, at) && atBoundary(haystack, at + needle.length())) return true;
    }
    return false;
}

} // namespace halvo::calendar
