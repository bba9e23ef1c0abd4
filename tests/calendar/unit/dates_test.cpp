/*
 * Tests reading dates into instants and writing instants back as local time. Forms with a zone
 * must give the same instant wherever the process runs; forms without one follow the process zone,
 * which each test sets through ScopedZone before it parses or formats. Expected instants are built
 * by utc(), without the parser under test. Texts outside the accepted forms must all fail with one
 * fixed message that quotes them.
 */
#include "CommandLine.h"
#include "Dates.h"
#include "support/zone.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace std::chrono;
using halvo::test::ScopedZone;

namespace {

Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return Instant{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}};
}

// Gives the failure's message, or "(parsed)" when the text was accepted, so a wrongly accepted
// date shows up as a plain mismatch.
std::string message(const std::string& text) {
    try {
        parseDate(text);
    } catch (const Failure& e) {
        EXPECT_EQ(e.code, 1);
        return e.message;
    }
    return "(parsed)";
}

} // namespace

TEST(ParseDate, ZonedFormsKeepTheirZone) {
    // A zone that none of the offsets below share, except -04:00, so falling back to local time
    // would give a wrong instant.
    ScopedZone zone("America/New_York");
    EXPECT_EQ(parseDate("2026-10-07T15:00:00Z"), utc(2026, 10, 7, 15));
    EXPECT_EQ(parseDate("2026-10-07T15:00:00+02:00"), utc(2026, 10, 7, 13));
    EXPECT_EQ(parseDate("2026-10-07T15:00:00Z") - parseDate("2026-10-07T15:00:00+02:00"), hours{2});
    EXPECT_EQ(parseDate("2026-10-07T15:00:00-04:00"), utc(2026, 10, 7, 19));
    EXPECT_EQ(parseDate("2026-10-07T15:00:00.250Z"), utc(2026, 10, 7, 15) + milliseconds{250});
    EXPECT_EQ(parseDate("2026-10-07T15:00:00.5+02:00"), utc(2026, 10, 7, 13) + milliseconds{500});
}

TEST(ParseDate, LocalFormsFollowTheProcessZone) {
    struct Case {
        const char* text;
        Instant berlin; // Europe/Berlin is +02:00 on these days
    };
    // Berlin's 15:00 is 13:00 UTC. A date alone means local midnight, so October 7 begins at 22:00
    // UTC on October 6.
    const Case cases[] = {
        {"2026-10-07T15:00:30", utc(2026, 10, 7, 13, 0, 30)},
        {"2026-10-07T15:00", utc(2026, 10, 7, 13)},
        {"2026-10-07 15:00", utc(2026, 10, 7, 13)},
        {"2026-10-07", utc(2026, 10, 6, 22)},
    };
    for (const Case& c : cases) {
        {
            // The inner blocks end one zone before the next is set.
            ScopedZone zone("Europe/Berlin");
            EXPECT_EQ(parseDate(c.text), c.berlin) << c.text;
        }
        {
            ScopedZone zone("Asia/Tokyo"); // +09:00, seven hours east of Berlin
            // The same clock time comes seven hours earlier in Tokyo: 15:00 there is 06:00 UTC,
            // not 13:00.
            EXPECT_EQ(parseDate(c.text), c.berlin - hours{7}) << c.text;
        }
    }
}

TEST(ParseDate, RejectsEverythingElseWithTheFixedMessage) {
    EXPECT_EQ(message("true"),
              "could not parse date 'true' \u2014 use ISO 8601 like 2026-10-07T15:00");
    // Near misses of the accepted forms: seconds after the space form, an hour without minutes,
    // hour 24, an offset without its colon, lower-case letters, a point without digits. February
    // 30 must be refused, not carried over into March.
    const char* bad[] = {"",
                         "2026-10-07 15:00:00",
                         "2026-10-07T15",
                         "2026-13-01",
                         "2026-02-30",
                         "2026-10-07T24:00",
                         "2026-10-07T15:00:00+0200",
                         "2026-10-07t15:00:00z",
                         " 2026-10-07",
                         "2026-10-07 ",
                         "2026-10-07T15:00:00.Z",
                         "26-10-07",
                         "2026-1-07"};
    for (const char* text : bad) {
        EXPECT_EQ(message(text), std::string("could not parse date '") + text +
                                     "' \u2014 use ISO 8601 like 2026-10-07T15:00")
            << text;
    }
}

TEST(IsoOut, WritesLocalTimeWithItsOffset) {
    // The 999 milliseconds must be cut off; rounding would print one second more.
    Instant t = utc(2026, 10, 7, 13, 0, 0) + milliseconds{999};
    {
        ScopedZone zone("Europe/Berlin");
        EXPECT_EQ(IsoFormatter().format(t), "2026-10-07T15:00:00+02:00");
    }
    {
        ScopedZone zone("UTC");
        EXPECT_EQ(IsoFormatter().format(t), "2026-10-07T13:00:00Z");
    }
    {
        // An offset that is not a whole hour: 13:00 less 2:30 is 10:30.
        ScopedZone zone("America/St_Johns"); // -02:30 in October
        EXPECT_EQ(IsoFormatter().format(t), "2026-10-07T10:30:00-02:30");
    }
}

TEST(ParseDate, EveryYearOfTheFormsIsAnInstantAndIsWrittenBack) {
    ScopedZone zone("UTC");
    IsoFormatter iso;
    // Signed 64-bit nanoseconds counted from 1970 reach only from 1677-09-21 to 2262-04-11. The
    // rows for 1677 and 2262 lie just outside either end, and the others go on to years 1 and
    // 9999, so a clock of that width would overflow.
    const std::pair<const char*, Instant> cases[] = {
        {"0001-01-01T00:00:00Z", utc(1, 1, 1)},
        {"1600-01-01", utc(1600, 1, 1)},
        {"1677-09-21T00:00:00.5Z", utc(1677, 9, 21) + milliseconds{500}},
        {"2262-04-12T00:00", utc(2262, 4, 12)},
        {"2300-03-01 10:00", utc(2300, 3, 1, 10)},
        {"9999-12-31T23:59:59.999Z", utc(9999, 12, 31, 23, 59, 59) + milliseconds{999}},
    };
    for (auto [text, instant] : cases) {
        EXPECT_EQ(parseDate(text), instant) << text;
        // Only the first ten characters, the date, are compared, as the accepted forms differ
        // after that.
        EXPECT_EQ(iso.format(instant).substr(0, 10), std::string(text).substr(0, 10)) << text;
    }
}
