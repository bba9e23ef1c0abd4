/*
 * Converts between date text and instants. Parsing tries the zoned forms first and the local ones
 * last; each attempt walks the text with a position that the small readers advance, and counts
 * only if it uses up the whole text. Formatting goes the other way, through the process's local
 * time zone.
 */
#include "Dates.h"

#include "CommandLine.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace halvo::calendar {
namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t count) {
    // On failure pos stays where it was, since it moves only after all digits have been read.
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

struct WallClock {
    year_month_day date;
    int hour = 0, minute = 0, second = 0;
};

std::optional<year_month_day> readDate(std::string_view s, std::size_t& pos) {
    auto y = digits(s, pos, 4);
    if (!y || !literal(s, pos, '-')) return std::nullopt;
    auto m = digits(s, pos, 2);
    if (!m || !literal(s, pos, '-')) return std::nullopt;
    auto d = digits(s, pos, 2);
    if (!d) return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // Rejects days the calendar lacks, such as 2026-02-30, which pass the digit checks.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// hh:mm, then :ss when `withSeconds`.
bool readTime(std::string_view s, std::size_t& pos, WallClock& w, bool withSeconds) {
    // 24:00 and a leap second of 60 are refused. The fields of w are filled only once their ranges
    // are checked.
    auto h = digits(s, pos, 2);
    if (!h || *h > 23 || !literal(s, pos, ':')) return false;
    auto m = digits(s, pos, 2);
    if (!m || *m > 59) return false;
    w.hour = *h;
    w.minute = *m;
    if (!withSeconds) return true;
    if (!literal(s, pos, ':')) return false;
    auto sec = digits(s, pos, 2);
    if (!sec || *sec > 59) return false;
    w.second = *sec;
    return true;
}

sys_seconds asUtc(const WallClock& w) {
    return sys_days{w.date} + hours{w.hour} + minutes{w.minute} + seconds{w.second};
}

// The two zoned forms: with a fraction when `fraction`, else without.
std::optional<Instant> parseZoned(std::string_view s, bool fraction) {
    std::size_t pos = 0;
    WallClock w;
    auto date = readDate(s, pos);
    if (!date || !literal(s, pos, 'T')) return std::nullopt;
    w.date = *date;
    if (!readTime(s, pos, w, true)) return std::nullopt;
    // Microseconds, like the instant: a count of nanoseconds would not reach
    // the years before 1677 or after 2262.
    microseconds sub{0};
    if (fraction) {
        if (!literal(s, pos, '.')) return std::nullopt;
        std::size_t start = pos;
        // The first digit is worth 100000 microseconds and each later one a tenth of the one
        // before: .25 gives 200000 + 50000. After six digits the scale is 0, so further digits are
        // accepted but add nothing.
        long long scale = 100'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            sub += microseconds{(s[pos] - '0') * scale};
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    seconds offset{0};
    // Z leaves the offset at zero, so this branch has nothing to do.
    if (literal(s, pos, 'Z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(s, pos, 2);
        if (!oh || *oh > 23 || !literal(s, pos, ':')) return std::nullopt;
        auto om = digits(s, pos, 2);
        if (!om || *om > 59) return std::nullopt;
        // The sign covers hours and minutes together: -03:30 is minus 210 minutes.
        offset = sign * (hours{*oh} + minutes{*om});
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 15:00:00+02:00 is 13:00:00Z.
    return Instant{duration_cast<Instant::duration>(asUtc(w).time_since_epoch() - offset + sub)};
}

std::optional<Instant> fromLocal(const WallClock& w) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(w.date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(w.date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(w.date.day()));
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    // A negative value lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    // -1 is also the valid time one second before the epoch, so only errno, cleared above, tells a
    // failure from it.
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return Instant{duration_cast<Instant::duration>(seconds{t})};
}

// The four local forms, tried in order.
std::optional<Instant> parseLocal(std::string_view s) {
    struct Form {
        char separator; // between date and time; 0 for a date alone
        bool withSeconds;
    };
    // 2026-10-07T15:00 fails the first form at the missing seconds and matches the second. A date
    // alone matches the last one and means midnight, as the time fields start at zero.
    static constexpr Form forms[] = {{'T', true}, {'T', false}, {' ', false}, {0, false}};
    for (const Form& form : forms) {
        std::size_t pos = 0;
        WallClock w;
        auto date = readDate(s, pos);
        if (!date) return std::nullopt; // every form starts with the date
        w.date = *date;
        if (form.separator != 0 &&
            (!literal(s, pos, form.separator) || !readTime(s, pos, w, form.withSeconds)))
            continue;
        // Text left over rejects this form only; the next one starts again from the first
        // character.
        if (pos == s.size()) return fromLocal(w);
    }
    return std::nullopt;
}

} // namespace

Instant parseDate(const std::string& text) {
    // The fraction is mandatory in the first attempt and not accepted in the second, so a zoned
    // text fits at most one of them.
    if (auto t = parseZoned(text, true)) return *t;
    if (auto t = parseZoned(text, false)) return *t;
    if (auto t = parseLocal(text)) return *t;
    fail("could not parse date '" + text + "' \u2014 use ISO 8601 like 2026-10-07T15:00");
}

IsoFormatter::IsoFormatter() {
    // localtime_r is not required to read the time zone setting itself, so it is loaded here once,
    // before format() is used.
    tzset();
}

std::string IsoFormatter::format(Instant instant) const {
    // floor rounds towards the past, so half a second before the epoch becomes second -1 and not
    // 0.
    std::time_t t = duration_cast<seconds>(floor<seconds>(instant).time_since_epoch()).count();
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(text);
    int offset = static_cast<int>(tm.tm_gmtoff / 60);
    if (offset == 0) return out + "Z";
    // Splitting the magnitude avoids negative remainders: -210 minutes gives 3 and 30, written as
    // -03:30. The remainder by 100 keeps the hours to two digits.
    int magnitude = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60 % 100,
                  magnitude % 60);
    return out + zone;
}

} // namespace halvo::calendar
