/*
 * Wraps ICU so that comparing, lowercasing and searching follow Unicode rules and not the process
 * locale. Each function converts its UTF-8 input to an ICU string first; the search also composes
 * both sides to NFC, so that equivalent spellings become the same code units.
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
    // One status serves both ICU calls, so the check below catches a failure of either.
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
    // A rejected match does not end the search, which goes on one unit later. Looking for "x" in
    // "x" plus U+0301 matches at 0, but index 1 holds a combining mark, so that match is refused.
    for (int32_t at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
        if (atBoundary(haystack, at) && atBoundary(haystack, at + needle.length())) return true;
    }
    return false;
}

} // namespace halvo::calendar
