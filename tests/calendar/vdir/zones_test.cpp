// Zones that items define themselves: read once, yet each item's own definition rules.
#include "store/vdir/IcalText.h"
#include "store/vdir/Zones.h"
#include "vdir_fixture.h"

#include <map>

namespace halvo::calendar::vdir::test {
namespace {

// The offsets must be whole lines, each with its CRLF, because the END line is appended directly
// to them.
std::string zone(const std::string& name, const std::string& offsets) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + name + "\r\n" + offsets + "END:VTIMEZONE\r\n";
}

// Summer time, +2, starts on the last Sunday of March and winter time, +1, on the last Sunday of
// October, which in 2026 is the 25th.
const std::string kBerlin =
    zone("Europe/Berlin", "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
                          "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                          "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
                          "TZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n");
// The same name, another definition: a writer's own idea of the zone.
const std::string kFakeBerlin =
    zone("Europe/Berlin", "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                          "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\n");

// The zone name is always the same; which definition it means depends on the VTIMEZONE, if any,
// that the caller puts in front. The uid serves as the summary too, so that listings tell the
// events apart, and extra has to end in CRLF.
std::string event(const std::string& uid, const std::string& start, const std::string& extra = "") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + uid +
           "\r\nDTSTART;TZID=Europe/Berlin:" + start + "\r\nDURATION:PT1H\r\n" + extra +
           "END:VEVENT\r\n";
}

// Pointers are compared: two calendars with the same definition share one zone object, although
// their events differ. Another definition under the same name gets its own object, and a name that
// the item does not define gives null.
TEST(Zones, OneObjectPerDistinctDefinition) {
    auto a = parseCalendar(ics(kBerlin + event("a", "20261007T100000")));
    auto b = parseCalendar(ics(kBerlin + event("b", "20261008T100000")));
    auto c = parseCalendar(ics(kFakeBerlin + event("c", "20261009T100000")));
    icaltimezone* za = definedZone(a.get(), "Europe/Berlin");
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(definedZone(b.get(), "Europe/Berlin"), za);
    EXPECT_NE(definedZone(c.get(), "Europe/Berlin"), za);
    EXPECT_EQ(definedZone(a.get(), "Europe/Paris"), nullptr);
}

// What an item's zones were is remembered per item; an item freed and another
// made in its memory must not inherit them.
TEST(Zones, AnItemMadeWhereAFreedOneLayLearnsItsOwnZones) {
    icaltimezone* zones[2] = {nullptr, nullptr};
    std::map<const icalcomponent*, int> lay; // where items of each definition lay
    bool reused = false;
    for (int round = 0; round < 200; ++round) {
        // Thue-Morse: whatever the period at which the allocator hands the same
        // memory back, items of both definitions come to lie there.
        int kind = __builtin_popcount(static_cast<unsigned>(round)) % 2;
        auto item =
            parseCalendar(ics((kind ? kFakeBerlin : kBerlin) + event("x", "20261007T100000")));
        auto before = lay.find(item.get());
        reused = reused || (before != lay.end() && before->second != kind);
        lay[item.get()] = kind;
        icaltimezone* zone = definedZone(item.get(), "Europe/Berlin");
        ASSERT_NE(zone, nullptr);
        if (!zones[kind]) zones[kind] = zone;
        EXPECT_EQ(zone, zones[kind]) << "round " << round;
    }
    EXPECT_NE(zones[0], zones[1]);
    // An allocator that never reuses memory (AddressSanitizer's) leaves nothing to prove.
    if (!reused) GTEST_SKIP() << "no item was made where one of the other definition lay";
}

// The same wall time, 10:00, must come out as 04:30Z at the fake +5:30 and as 08:00Z at Berlin's
// +2, whichever item was read before.
TEST_F(VdirTest, EachItemIsReadInItsOwnDefinitionOfAZone) {
    fs::path cal = collection("local/calendar");
    // Interleaved so that neither definition is only ever met first.
    writeText(cal / "1.ics", ics(kBerlin + event("berlin-1", "20261007T100000")));
    writeText(cal / "2.ics", ics(kFakeBerlin + event("fake", "20261007T100000")));
    // A weekly series across the change back to winter time.
    writeText(cal / "3.ics", ics(kBerlin + event("berlin-series", "20261014T100000",
                                                 "RRULE:FREQ=WEEKLY;COUNT=3\r\n")));
    // Has no definition of its own. 12:00 has to become 10:00Z by the usual Berlin rules; the fake
    // zone from the second item would make it 06:30Z.
    writeText(cal / "4.ics", ics(event("builtin", "20261007T120000")));

    auto store = open();
    // The series keeps 10:00 local time, so its instant moves from 08:00Z on the 21st to 09:00Z on
    // the 28th, after the change on the 25th.
    EXPECT_EQ(listed(*store, "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"),
              (std::vector<std::string>{
                  "2026-10-07T04:30:00Z 2026-10-07T05:30:00Z fake",
                  "2026-10-07T08:00:00Z 2026-10-07T09:00:00Z berlin-1",
                  "2026-10-07T10:00:00Z 2026-10-07T11:00:00Z builtin",
                  "2026-10-14T08:00:00Z 2026-10-14T09:00:00Z berlin-series recurring",
                  "2026-10-21T08:00:00Z 2026-10-21T09:00:00Z berlin-series recurring",
                  "2026-10-28T09:00:00Z 2026-10-28T10:00:00Z berlin-series recurring",
              }));
}

} // namespace
} // namespace halvo::calendar::vdir::test
