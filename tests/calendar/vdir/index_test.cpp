// The index of what items hold: whatever happens to it or behind its back, the
// answers are the ones the vdir gives read afresh.
#include "fixtures/fixtures.h"
#include "store/vdir/Bounds.h"
#include "store/vdir/Checksum.h"
#include "store/vdir/IndexCodec.h"
#include "store/vdir/ItemIndex.h"
#include "store/vdir/Time.h"
#include "vdir/settle.h"
#include "vdir_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace halvo::calendar::vdir::test {
namespace {

// The parts of an index file as they lie in it, the checksums included.
IndexPlaces placesOf(const std::string& index) {
    return *vdir::placesOf(std::string_view(index).substr(index.size() - kTrailerSize),
                           index.size());
}
std::string tableText(const std::string& index) {
    IndexPlaces p = placesOf(index);
    return index.substr(p.table, p.tableSize);
}
std::string lookupText(const std::string& index) {
    IndexPlaces p = placesOf(index);
    return index.substr(p.lookup, p.lookupSize);
}
// The lookup as the file holds it.
std::string lookupOf(const std::vector<std::pair<std::uint64_t, std::int64_t>>& namesAt) {
    std::string out;
    putLookup(namesAt, [&](std::string_view slice) { out.append(slice); });
    return out;
}

// An index file of these parts.
std::string indexOf(const std::string& records, const std::string& table,
                    const std::string& lookup) {
    auto at = static_cast<std::int64_t>(records.size());
    return records + table + lookup + trailer(at, at + static_cast<std::int64_t>(table.size()));
}

const std::string kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// Ranges that a month view, a year, a day, the far past and the far future ask for.
const std::vector<std::pair<const char*, const char*>> kRanges = {
    {"2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"},
    {"2026-01-01T00:00:00Z", "2028-01-01T00:00:00Z"},
    {"2026-10-07T00:00:00Z", "2026-10-08T00:00:00Z"},
    {"1990-01-01T00:00:00Z", "1990-02-01T00:00:00Z"},
    {"2040-03-01T00:00:00Z", "2040-03-08T00:00:00Z"},
};

class IndexTest : public VdirTest {
protected:
    fs::path cache = dir.path() / "cache";
    fs::path cal;

    void SetUp() override {
        VdirTest::SetUp();
        cal = collection("local/calendar");
        writeText(cal / "utc.ics",
                  ics("BEGIN:VEVENT\r\nUID:utc\r\nSUMMARY:utc\r\nLOCATION:Room 1\r\n"
                      "DESCRIPTION:Agenda\\nmore\r\nURL:https://example.org/a\r\n"
                      "ATTENDEE;CN=Ann:mailto:ann@example.org\r\nATTENDEE:mailto:bo@example.org\r\n"
                      "DTSTART:20261007T130000Z\r\nDTEND:20261007T140000Z\r\nEND:VEVENT\r\n"));
        writeText(cal / "zoned.ics",
                  ics(kBerlin + "BEGIN:VEVENT\r\nUID:zoned\r\nSUMMARY:zoned\r\n"
                                "DTSTART;TZID=Europe/Berlin:20261007T100000\r\n"
                                "DTEND;TZID=Europe/Berlin:20261007T110000\r\nEND:VEVENT\r\n"));
        writeText(cal / "floating.ics", ics("BEGIN:VEVENT\r\nUID:floating\r\nSUMMARY:floating\r\n"
                                            "DTSTART:20261007T180000\r\nEND:VEVENT\r\n"));
        writeText(cal / "day.ics", ics("BEGIN:VEVENT\r\nUID:day\r\nSUMMARY:day\r\n"
                                       "DTSTART;VALUE=DATE:20261012\r\nEND:VEVENT\r\n"));
        writeText(cal / "weekly.ics",
                  ics(kBerlin + "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:weekly\r\n"
                                "DTSTART;TZID=Europe/Berlin:20260105T090000\r\nDURATION:PT1H\r\n"
                                "RRULE:FREQ=WEEKLY\r\nEXDATE;TZID=Europe/Berlin:20261012T090000\r\n"
                                "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:moved\r\n"
                                "RECURRENCE-ID;TZID=Europe/Berlin:20261019T090000\r\n"
                                "DTSTART;TZID=Europe/Berlin:20261020T150000\r\nDURATION:PT1H\r\n"
                                "END:VEVENT\r\n"));
        // Too many occurrences to keep: read every time.
        writeText(cal / "hourly.ics",
                  ics("BEGIN:VEVENT\r\nUID:hourly\r\nSUMMARY:hourly\r\n"
                      "DTSTART:20260101T000000Z\r\nDURATION:PT5M\r\n"
                      "RRULE:FREQ=HOURLY;INTERVAL=4;UNTIL=20270101T000000Z\r\nEND:VEVENT\r\n"));
        writeText(cal / "excluded.ics",
                  ics("BEGIN:VEVENT\r\nUID:excluded\r\nSUMMARY:excluded\r\n"
                      "DTSTART:20261007T130000Z\r\nEXDATE:20261007T130000Z\r\nEND:VEVENT\r\n"));
        // Several events in one file: a single one, a series with a moved
        // occurrence written apart from its master, and a daily series.
        writeText(cal / "shared.ics", fixture("shared-item.ics"));
        writeText(cal / "broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:broken\r\n");
        // Files this young are read, not recorded: let them settle.
        waitUntilSettled(cal);
    }

    std::unique_ptr<VdirStore> openIndexed() {
        return std::make_unique<VdirStore>(
            root, [](EventStore::AccessCompletion) {}, cache);
    }

    fs::path indexFile() { return ItemIndex::fileFor(cache, cal); }

    // Everything an answer holds, in the store's order.
    static std::vector<std::string> answer(EventStore& store, const char* from, const char* to) {
        std::vector<std::string> out;
        for (auto& e : store.events(utc(from), utc(to), {})) {
            std::string line = describe(*e) + " " + e->eventIdentifier().value_or("-") + " " +
                               e->location().value_or("-") + " " + e->notes().value_or("-") + " " +
                               e->url().value_or("-");
            for (const Attendee& a : e->attendees().value_or(std::vector<Attendee>{}))
                line += " " + a.name.value_or("-") + "<" + a.url.value_or("-") + ">";
            out.push_back(line);
        }
        return out;
    }

    static std::string lookup(EventStore& store, const char* uid) {
        auto e = store.eventWithIdentifier(uid);
        return e ? describe(*e) + " " + e->location().value_or("-") : "none";
    }

    // Every range and every lookup answered alike by the vdir read afresh, by a
    // first indexed run and by a run from the index.
    void expectTruthfulAnswers(std::size_t ranges = kRanges.size()) {
        for (const auto& [from, to] : std::span(kRanges).first(ranges)) {
            auto truth = answer(*open(), from, to);
            EXPECT_EQ(answer(*openIndexed(), from, to), truth) << from;
            EXPECT_EQ(answer(*openIndexed(), from, to), truth) << from;
        }
        for (const char* uid : {"utc", "zoned", "weekly", "hourly", "shared-daily", "broken",
                                "excluded", "added", "other", "absent"}) {
            std::string truth = lookup(*open(), uid);
            EXPECT_EQ(lookup(*openIndexed(), uid), truth) << uid;
        }
    }
};

TEST_F(IndexTest, AnswersAreTheVdirsWithAndWithoutAnIndex) {
    expectTruthfulAnswers();
    EXPECT_TRUE(fs::is_regular_file(indexFile()));
    EXPECT_EQ(fs::status(indexFile().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    auto found = openIndexed()->eventWithIdentifier("weekly");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->title(), "weekly");
    EXPECT_EQ(openIndexed()->eventWithIdentifier("broken"), nullptr);
    for (const char* uid : {"shared-one", "shared-series", "shared-daily"}) {
        auto truth = open()->eventWithIdentifier(uid);
        ASSERT_NE(truth, nullptr) << uid;
        for (int run = 0; run < 2; ++run) {
            auto indexed = openIndexed()->eventWithIdentifier(uid);
            ASSERT_NE(indexed, nullptr) << uid;
            EXPECT_EQ(describe(*indexed), describe(*truth)) << uid;
        }
    }
    EXPECT_EQ(openIndexed()->eventWithIdentifier("excluded"), nullptr);
}

TEST_F(IndexTest, ItemsChangedBehindTheIndexsBackAreReadAgain) {
    expectTruthfulAnswers();
    // In place, the same size, the old modification time put back.
    struct stat before {};
    ASSERT_EQ(::stat((cal / "utc.ics").c_str(), &before), 0);
    std::string text = readText(cal / "utc.ics");
    text.replace(text.find("SUMMARY:utc"), 11, "SUMMARY:UTC");
    { std::ofstream(cal / "utc.ics", std::ios::binary | std::ios::in) << text; }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cal / "utc.ics").c_str(), times, 0), 0);
    // Replaced by a rename, removed, added, and a broken item mended.
    writeText(cal / "new.tmp", ics("BEGIN:VEVENT\r\nUID:zoned\r\nSUMMARY:renamed in\r\n"
                                   "DTSTART:20261008T100000Z\r\nEND:VEVENT\r\n"));
    fs::rename(cal / "new.tmp", cal / "zoned.ics");
    fs::remove(cal / "day.ics");
    writeText(cal / "added.ics", ics("BEGIN:VEVENT\r\nUID:added\r\nSUMMARY:added\r\n"
                                     "DTSTART:20261009T100000Z\r\nEND:VEVENT\r\n"));
    writeText(cal / "broken.ics", ics("BEGIN:VEVENT\r\nUID:broken\r\nSUMMARY:mended\r\n"
                                      "DTSTART:20261009T100000Z\r\nEND:VEVENT\r\n"));
    auto month = answer(*openIndexed(), kRanges[0].first, kRanges[0].second);
    EXPECT_EQ(month, answer(*open(), kRanges[0].first, kRanges[0].second));
    EXPECT_NE(std::find_if(month.begin(), month.end(),
                           [](const std::string& l) { return l.find(" UTC ") != l.npos; }),
              month.end());
    // And once more after they settled and were recorded.
    waitUntilSettled(cal);
    expectTruthfulAnswers();
}

TEST_F(IndexTest, ALookupFollowsAnEventToTheFileThatHoldsItNow) {
    expectTruthfulAnswers();
    // The file the index names for "utc" now holds another event, and "utc"
    // lives in a file the index has never seen.
    std::string text = readText(cal / "utc.ics");
    writeText(cal / "zz.ics", std::string(text).replace(text.find("Room 1"), 6, "Room 9"));
    text.replace(text.find("UID:utc"), 7, "UID:other");
    writeText(cal / "utc.ics", text);
    EXPECT_EQ(lookup(*openIndexed(), "utc"), lookup(*open(), "utc"));
    EXPECT_NE(lookup(*openIndexed(), "utc").find("Room 9"), std::string::npos);
    EXPECT_EQ(lookup(*openIndexed(), "other"), lookup(*open(), "other"));
    // Removed: no longer found, however sure the index was.
    fs::remove(cal / "zz.ics");
    fs::remove(cal / "weekly.ics");
    EXPECT_EQ(lookup(*openIndexed(), "utc"), "none");
    EXPECT_EQ(lookup(*openIndexed(), "weekly"), "none");
}

// The lookup by UID names the item that holds each event, after a first run
// as after one that copied most records from the index before it; an item
// recorded again is named for its new events only.
TEST_F(IndexTest, TheLookupNamesTheItemThatHoldsEachUid) {
    auto expectNames = [&](const std::vector<std::pair<const char*, const char*>>& expected) {
        for (const auto& [uid, name] : expected) {
            std::vector<std::string> want;
            if (*name) want.emplace_back(name);
            EXPECT_EQ(ItemIndex::namesHolding(cache, cal, uid), want) << uid;
        }
    };
    answer(*openIndexed(), kRanges[0].first, kRanges[0].second);
    expectNames({{"utc", "utc.ics"},
                 {"weekly", "weekly.ics"},
                 {"shared-one", "shared.ics"},
                 {"shared-daily", "shared.ics"},
                 {"excluded", "excluded.ics"},
                 {"broken", ""},
                 {"absent", ""}});
    std::string text = readText(cal / "utc.ics");
    text.replace(text.find("UID:utc"), 7, "UID:moved");
    writeText(cal / "utc.ics", text);
    waitUntilSettled(cal);
    answer(*openIndexed(), kRanges[0].first, kRanges[0].second);
    expectNames({{"utc", ""},
                 {"moved", "utc.ics"},
                 {"weekly", "weekly.ics"},
                 {"shared-daily", "shared.ics"}});
}

// An index that names a file outside the collection for an event never
// leads a lookup there.
TEST_F(IndexTest, ALookupNeverLeavesTheCollection) {
    writeText(cal.parent_path() / "outside.ics",
              ics("BEGIN:VEVENT\r\nUID:outside\r\nSUMMARY:outside\r\n"
                  "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    // The record of an event "outside", and a table that gives it to names
    // outside the collection; no listing kept.
    std::string records = putEvents({{"outside", ""}});
    IndexWriter table;
    putHeader(table, {"identity", {}, 3, static_cast<std::int64_t>(records.size())});
    IndexEntry e;
    e.kind = IndexEntry::Kept;
    e.size = static_cast<std::int64_t>(records.size());
    e.sum = checksum(records);
    std::vector<std::pair<std::uint64_t, std::int64_t>> names;
    for (const char* name : {"../outside.ics", "/etc/../x.ics", ".hidden.ics"}) {
        names.emplace_back(uidKey("outside"),
                           static_cast<std::int64_t>(records.size() + table.size()));
        putEntry(table, name, e);
    }
    std::string index = indexOf(records, table.takeReady(true), lookupOf(names));
    fs::create_directories(indexFile().parent_path());
    writeText(indexFile(), index);
    EXPECT_EQ(lookup(*openIndexed(), "outside"), "none");
}

// The collection's listing that the index keeps once the directory has been
// still for a while: whatever happens in the directory afterwards shows at once.
TEST_F(IndexTest, AListingKeptInTheIndexSeesEveryChangeOfTheDirectory) {
    expectTruthfulAnswers(1);
    auto listingKept = [&] {
        std::string table = tableText(readText(indexFile()));
        IndexReader r(table);
        IndexHeader header;
        return getHeader(r, header) && !header.listing.none();
    };
    ASSERT_TRUE(listingKept());
    const auto& [from, to] = kRanges[0];
    auto expectTruth = [&](const char* what) {
        EXPECT_EQ(answer(*openIndexed(), from, to), answer(*open(), from, to)) << what;
        EXPECT_EQ(lookup(*openIndexed(), "added"), lookup(*open(), "added")) << what;
    };
    // In place, the directory untouched: the item's own stamp tells.
    std::string text = readText(cal / "utc.ics");
    text.replace(text.find("SUMMARY:utc"), 11, "SUMMARY:UTC");
    { std::ofstream(cal / "utc.ics", std::ios::binary | std::ios::in) << text; }
    expectTruth("changed in place");
    writeText(cal / "added.ics", ics("BEGIN:VEVENT\r\nUID:added\r\nSUMMARY:added\r\n"
                                     "DTSTART:20261009T100000Z\r\nEND:VEVENT\r\n"));
    expectTruth("a name made");
    fs::remove(cal / "day.ics");
    expectTruth("a name removed");
    fs::rename(cal / "added.ics", cal / "zz.ics");
    expectTruth("a name renamed");
    fs::rename(cal / "zz.ics", cal / "zoned.ics");
    expectTruth("renamed over another");
    fs::create_directory(cal / "dir.ics");
    ASSERT_EQ(::mkfifo((cal / "fifo.ics").c_str(), 0600), 0);
    expectTruth("a directory and a FIFO");
}

// The store's rule at a range's edges: an event is selected when it starts
// before the range's end and ends after its start, one of no length when it
// lies in the range; from the items, from a first indexed run and from the
// index, for single events and a series' occurrences alike.
TEST_F(IndexTest, TheRangesEdgesFollowTheStoresRuleWithAndWithoutTheIndex) {
    const std::vector<std::tuple<const char*, const char*, const char*, bool>> edges = {
        // title, start, length, selected by [10:00, 12:00)
        {"ends-at-the-start", "20261101T090000Z", "PT1H", false},
        {"starts-at-the-start", "20261101T100000Z", "PT1H", true},
        {"no-length-at-the-start", "20261101T100000Z", "PT0S", true},
        {"ends-at-the-end", "20261101T110000Z", "PT1H", true},
        {"starts-at-the-end", "20261101T120000Z", "PT1H", false},
        {"no-length-at-the-end", "20261101T120000Z", "PT0S", false},
    };
    std::vector<std::string> expected;
    for (const auto& [title, start, length, selected] : edges) {
        for (bool series : {false, true}) {
            std::string name = std::string("edge-") + title + (series ? "-weekly" : "");
            // A weekly series whose occurrence a week after its start is the edge.
            std::string first = series ? std::string("20261025") + (start + 8) : start;
            writeText(cal / (name + ".ics"),
                      ics("BEGIN:VEVENT\r\nUID:" + name + "\r\nSUMMARY:" + name +
                          "\r\nDTSTART:" + first + "\r\nDURATION:" + length + "\r\n" +
                          (series ? "RRULE:FREQ=WEEKLY\r\n" : "") + "END:VEVENT\r\n"));
            if (selected) expected.push_back(name);
        }
    }
    std::sort(expected.begin(), expected.end());
    waitUntilSettled(cal);
    auto edgeTitles = [](EventStore& store) {
        std::vector<std::string> out;
        for (auto& e : store.events(utc("2026-11-01T10:00:00Z"), utc("2026-11-01T12:00:00Z"), {}))
            if (e->title().value_or("").starts_with("edge-")) out.push_back(*e->title());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(edgeTitles(*open()), expected);
    EXPECT_EQ(edgeTitles(*openIndexed()), expected) << "a first indexed run";
    EXPECT_EQ(edgeTitles(*openIndexed()), expected) << "from the index";
}

// A lookup by identifier stops at the first item holding it, so it has read
// only some of the collection: the listing it leaves must still name every
// item, or a month view afterwards would show only those it read.
TEST_F(IndexTest, ALookupThatReadsOnlySomeItemsLeavesTheWholeListing) {
    const auto& [from, to] = kRanges[0];
    auto truth = answer(*open(), from, to);
    for (const char* uid : {"day", "floating", "weekly", "absent"}) {
        fs::remove(indexFile());
        EXPECT_EQ(lookup(*openIndexed(), uid), lookup(*open(), uid)) << uid;
        EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "after looking up " << uid;
        EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "after looking up " << uid;
    }
}

// A first run on every core the process may use answers as one on a single
// core does: shared zone definitions, unreadable items and items changed
// between two runs included.
TEST_F(IndexTest, ReadingOnSeveralCoresAnswersAsOneCoreDoes) {
    for (int n = 0; n < 700; ++n) {
        std::string k = std::to_string(n);
        std::string body =
            n % 3 == 0 ? kBerlin + "BEGIN:VEVENT\r\nUID:z" + k + "\r\nSUMMARY:zoned " + k +
                             "\r\nDTSTART;TZID=Europe/Berlin:202610" + (n % 2 ? "07" : "25") +
                             "T100000\r\nDTEND;TZID=Europe/Berlin:20261026T110000\r\nEND:VEVENT\r\n"
            : n % 7 == 0
                ? "BEGIN:VEVENT\r\nUID:w" + k + "\r\nSUMMARY:weekly " + k +
                      "\r\nDTSTART:20260105T090000Z\r\nDURATION:PT1H\r\n"
                      "RRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
                : "BEGIN:VEVENT\r\nUID:u" + k + "\r\nSUMMARY:single " + k + "\r\nDTSTART:202610" +
                      std::to_string(10 + n % 18) + "T130000Z\r\nEND:VEVENT\r\n";
        writeText(cal / ("many-" + k + ".ics"), n % 50 == 1 ? "BEGIN:VCALENDAR\r\n" : ics(body));
    }
    waitUntilSettled(cal);
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    auto onOneCore = [&](auto&& f) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
        EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        auto out = f();
        EXPECT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        return out;
    };
    for (const auto& [from, to] : kRanges) {
        auto truth = onOneCore([&] { return answer(*open(), from, to); });
        if (std::string_view(from) == kRanges[0].first) {
            ASSERT_GT(truth.size(), 500u);
        }
        EXPECT_EQ(answer(*open(), from, to), truth) << from;
        fs::remove(indexFile());
        EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "a first run, " << from;
        EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "from the index, " << from;
    }
    // Every other item changed: half of the run from the index, half read again.
    for (int n = 0; n < 700; n += 2)
        writeText(cal / ("many-" + std::to_string(n) + ".ics"),
                  ics("BEGIN:VEVENT\r\nUID:c" + std::to_string(n) +
                      "\r\nSUMMARY:changed\r\nDTSTART:20261011T130000Z\r\nEND:VEVENT\r\n"));
    waitUntilSettled(cal);
    const auto& [from, to] = kRanges[0];
    auto truth = onOneCore([&] { return answer(*open(), from, to); });
    EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "after changes";
    EXPECT_EQ(answer(*openIndexed(), from, to), truth) << "after changes, from the index";
}

TEST_F(IndexTest, AnotherLocalZoneRebuildsTheIndex) {
    expectTruthfulAnswers();
    setZone("America/Los_Angeles");
    expectTruthfulAnswers();
}

// What one index answers for the first range, item by item.
std::vector<std::string> itemAnswers(ItemIndex& index) {
    std::vector<std::string> out;
    OccurrenceBudget budget(kMaxOccurrencesPerQuery);
    for (ItemIndex::ItemFile item : index)
        for (const ItemIndex::Found& found : item.occurrences(
                 secondsOf(utc(kRanges[0].first)), secondsOf(utc(kRanges[0].second)), budget))
            for (const Occurrence& o : found.occurrences)
                out.push_back(fs::path(item.path()).filename().string() + " " + found.uid + " " +
                              o.fields.title.value_or("-") + " " +
                              std::to_string(o.fields.start ? secondsOf(*o.fields.start) : 0));
    return out;
}

// The index is checked once and then used: another process cutting its file
// short or rewriting it in place meanwhile changes no answer (and is no SIGBUS).
TEST_F(IndexTest, AnIndexFileChangedWhileInUseChangesNoAnswer) {
    expectTruthfulAnswers(1);
    std::vector<std::string> truth;
    {
        ItemIndex unindexed({}, cal);
        truth = itemAnswers(unindexed);
    }
    ASSERT_FALSE(truth.empty());
    const std::string saved = readText(indexFile());
    for (bool shorten : {true, false}) {
        writeText(indexFile(), saved);
        ItemIndex index(cache, cal);
        int fd = ::open(indexFile().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (shorten) {
            ASSERT_EQ(::ftruncate(fd, 0), 0);
        } else {
            std::string other(saved.size(), '\x5a');
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
        }
        ::close(fd);
        EXPECT_EQ(itemAnswers(index), truth) << shorten;
    }
}

TEST_F(IndexTest, ADamagedIndexIsNeverBelieved) {
    expectTruthfulAnswers();
    std::string good = readText(indexFile());
    ASSERT_GT(good.size(), 64u);
    const std::string records = good.substr(0, placesOf(good).table);
    ASSERT_LT(good.find("excluded"), records.size());
    auto resealed = [](std::string table) {
        table.resize(table.size() - 8);
        std::uint64_t sum = checksum(table);
        return table.append(reinterpret_cast<const char*>(&sum), sizeof sum);
    };
    // The table with the last kept entry's record placed at `at`.
    auto withRecordAt = [&](std::int64_t at) {
        std::string table = tableText(good);
        IndexReader r(std::string_view(table).substr(0, table.size() - 8));
        IndexHeader header;
        EXPECT_TRUE(getHeader(r, header));
        std::size_t last = 0;
        std::string_view name;
        for (IndexEntry e; !r.done() && getEntry(r, name, e, header.records);)
            if (e.kind == IndexEntry::Kept) last = table.size() - 8 - r.left() - 24;
        EXPECT_NE(last, 0u);
        std::memcpy(table.data() + last, &at, sizeof at);
        return table;
    };
    auto flip = [&](std::size_t at) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        return bad;
    };
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"empty", ""},
        {"half", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte more", good + "x"},
        {"a byte flipped early", flip(40)},
        {"a byte flipped late", flip(good.size() - 30)},
        {"the checksum flipped", flip(good.size() - 1)},
        {"a text changed, its length and the checksum kept",
         std::string(good).replace(good.find("Room 1"), 6, "Room 7")},
        {"garbage", std::string(good.size(), '\xff')},
        {"the table's checksum flipped", flip(placesOf(good).lookup - 1)},
        {"a record of an event outside the range damaged", flip(good.find("excluded"))},
        {"the records cut short",
         indexOf(records.substr(0, records.size() - 10), tableText(good), lookupText(good))},
        {"the table in the records",
         good.substr(0, good.size() - kTrailerSize) +
             trailer(0, static_cast<std::int64_t>(placesOf(good).lookup))},
        {"the table beyond the file", good.substr(0, good.size() - kTrailerSize) +
                                          trailer(static_cast<std::int64_t>(good.size()),
                                                  static_cast<std::int64_t>(good.size()))},
        {"a record placed beyond the records, the table sealed again",
         indexOf(records, resealed(withRecordAt(static_cast<std::int64_t>(records.size()))),
                 lookupText(good))},
        {"a record placed before the file, the table sealed again",
         indexOf(records, resealed(withRecordAt(-1)), lookupText(good))},
    };
    for (const auto& [what, bytes] : damages) {
        SCOPED_TRACE(what);
        writeText(indexFile(), bytes);
        expectTruthfulAnswers(1);
        EXPECT_NE(readText(indexFile()), bytes) << what << ": not rebuilt";
    }
    // The lookup by UID only hints at where to look: damaged, it leads
    // nowhere, and a lookup looks at every item.
    const std::size_t lookupAt = placesOf(good).lookup;
    for (std::size_t at : {lookupAt + 3, good.size() - kTrailerSize - 1}) {
        writeText(indexFile(), flip(at));
        expectTruthfulAnswers(1);
    }
    // Not a file at all: a directory, a FIFO nobody writes to, a link elsewhere.
    fs::remove(indexFile());
    fs::create_directory(indexFile());
    expectTruthfulAnswers(1);
    fs::remove(indexFile());
    ASSERT_EQ(::mkfifo(indexFile().c_str(), 0600), 0);
    expectTruthfulAnswers(1);
    fs::remove(indexFile());
    writeText(dir.path() / "elsewhere", good);
    fs::create_symlink(dir.path() / "elsewhere", indexFile());
    expectTruthfulAnswers();
    EXPECT_EQ(readText(dir.path() / "elsewhere"), good);
}

TEST_F(IndexTest, AnIndexOfAnotherCollectionIsNotTakenForThisOne) {
    fs::path other = collection("other/calendar");
    writeText(other / "utc.ics", ics("BEGIN:VEVENT\r\nUID:other\r\nSUMMARY:other\r\n"
                                     "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    expectTruthfulAnswers();
    fs::copy_file(ItemIndex::fileFor(cache, other), indexFile(),
                  fs::copy_options::overwrite_existing);
    expectTruthfulAnswers();
}

} // namespace
} // namespace halvo::calendar::vdir::test
