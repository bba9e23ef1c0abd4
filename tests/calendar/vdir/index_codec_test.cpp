// The index file's records read back as they were written, and a damaged record
// is never half believed.
#include "file/FileStamp.h"
#include "store/vdir/IndexCodec.h"
#include "store/vdir/Time.h"

#include <gtest/gtest.h>
#include <limits>
#include <tuple>

namespace halvo::calendar::vdir::test {
namespace {

Instant at(std::int64_t seconds) {
    return Instant{std::chrono::seconds{seconds}};
}

// Sets just the two times and the recurrence id; the other fields keep their defaults. Both times
// must be set, because text() reads them without asking.
Occurrence occurrence(std::int64_t start, std::int64_t end, std::optional<std::time_t> id = {}) {
    Occurrence o{{}, id};
    o.fields.start = at(start);
    o.fields.end = at(end);
    return o;
}

// Puts an occurrence into one line that keeps none apart from empty: an absent text becomes "-",
// an empty one "[]". The "empty, not none" occurrence of lists() comes out as "[] - - - 100-100 id
// 0 attendees". Start and end must be set, as both are dereferenced unchecked.
std::string text(const Occurrence& o) {
    const EventFields& f = o.fields;
    std::string out;
    for (const auto* t : {&f.title, &f.location, &f.notes, &f.url})
        out += (*t ? "[" + **t + "]" : "-") + " ";
    out += std::to_string(secondsOf(*f.start)) + "-" + std::to_string(secondsOf(*f.end));
    out += f.allDay ? " day" : "";
    out += f.recurring ? " series" : "";
    // Asks whether the id is there, not what it is, so an id of zero still prints " id 0".
    out += o.recurrenceId ? " id " + std::to_string(*o.recurrenceId) : "";
    // An empty list still prints the word "attendees", which keeps it apart from having no list at
    // all.
    if (f.attendees) {
        out += " attendees";
        for (const Attendee& a : *f.attendees)
            out += " " + a.name.value_or("-") + "<" + a.url.value_or("-") + ">";
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Occurrence>& list) {
    std::vector<std::string> out;
    for (const Occurrence& o : list)
        out.push_back(text(o));
    return out;
}

// Lists that differ only where a careless codec would merge them: an empty
// text and none, no attendees and an empty list, a RECURRENCE-ID of zero and
// none, occurrences of a series that share their texts and one changed alone.
std::vector<std::pair<const char*, std::vector<Occurrence>>> lists() {
    Occurrence plain = occurrence(100, 200);
    Occurrence empty = occurrence(100, 100, 0);
    empty.fields.title = "";
    // An emplaced list is present but holds nobody, unlike the untouched one in `plain`.
    empty.fields.attendees.emplace();
    // Starts a day before the epoch, so negative seconds have to survive the codec too.
    Occurrence full = occurrence(-86400, 86400);
    // The whole of the fields is replaced, the times that occurrence() set included, which is why
    // they are given again here. The second attendee has neither name nor address.
    full.fields = {
        "Tïtle",       "Room",
        "Notes\nmore", "https://example.org/a",
        at(-86400),    at(86400),
        true,          std::vector<Attendee>{{"Ann", "mailto:ann@example.org"}, {{}, {}}},
        true};
    std::vector<Occurrence> series;
    for (std::int64_t k = 0; k < 5; ++k) {
        series.push_back(occurrence(1000 * k, 1000 * k + 60, 1000 * k));
        series.back().fields.title = "weekly";
        series.back().fields.recurring = true;
    }
    // The occurrence from 3000 to 3060 now differs from its neighbours, so a codec that gave one
    // text to the whole series would be caught.
    series[3].fields.title = "moved";
    // The series has to stay last: other tests fetch it with lists().back().
    return {{"none", {}},
            {"plain", {plain}},
            {"empty, not none", {empty}},
            {"every field", {full}},
            {"a series with one changed", series}};
}

TEST(IndexCodec, OccurrencesReadBackAsWritten) {
    // The widest range there is, so that no occurrence is left out for its time and the whole list
    // can be compared.
    constexpr std::time_t all[2] = {std::numeric_limits<std::time_t>::min(),
                                    std::numeric_limits<std::time_t>::max()};
    for (const auto& [what, list] : lists()) {
        std::optional<std::vector<Occurrence>> back =
            getOccurrences(putOccurrences(list), all[0], all[1]);
        // A list of no occurrences must also read back as an empty list, not as a failure.
        ASSERT_TRUE(back) << what;
        EXPECT_EQ(texts(*back), texts(list)) << what;
    }
    // Only those of the range, with their own texts.
    std::vector<Occurrence> series = lists().back().second;
    // Of the starts 0, 1000, 2000, 3000 and 4000, the range takes 2000 and 3000: the occurrence
    // before ends at 1060, and the one at 4000 starts just where the range ends. The second one
    // taken is the one titled "moved", so a text taken from the wrong occurrence shows.
    std::optional<std::vector<Occurrence>> some =
        getOccurrences(putOccurrences(series), 2000, 4000);
    ASSERT_TRUE(some);
    EXPECT_EQ(texts(*some), texts({series[2], series[3]}));
}

TEST(IndexCodec, ARecordCutShortIsNeverBelieved) {
    std::string bytes = putOccurrences(lists().back().second);
    // Tries each proper prefix, the empty one included. The range 0 to 10000 covers the whole
    // series, which ends at 4060, so a refusal is due to the cut and not to the range.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(getOccurrences(bytes.substr(0, n), 0, 10000)) << n;
    // Bytes left over after a whole record are refused as well.
    EXPECT_FALSE(getOccurrences(bytes + "x", 0, 10000));
    std::string events = putEvents({{"a", bytes}, {"b", ""}});
    // The callback asks to go on each time, so a false result can come only from the cut, not from
    // a requested stop.
    for (std::size_t n = 0; n < events.size(); ++n)
        EXPECT_FALSE(getEvents(events.substr(0, n), [](auto, auto) { return true; })) << n;
}

TEST(IndexCodec, EventsReadBackInFileOrderAndStopWhenAsked) {
    // An empty uid, an empty record and one of three zero bytes: none of them may be taken for the
    // end of the data.
    std::string bytes = putEvents({{"a", "one"}, {"", ""}, {"c", std::string(3, '\0')}});
    std::vector<std::pair<std::string, std::string>> seen;
    EXPECT_TRUE(getEvents(bytes, [&](std::string_view uid, std::string_view occurrences) {
        // The views are copied into strings here, so the comparison below doesn't depend on how
        // long they stay valid.
        seen.emplace_back(uid, occurrences);
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "one"}, {"", ""}, {"c", std::string(3, '\0')}}));
    int calls = 0;
    // The callback returns true at the first event and false at the second, so "c" is not visited.
    // Being stopped gives false just as damage does; a caller that stops early must remember that
    // it did.
    EXPECT_FALSE(getEvents(bytes, [&](auto, auto) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

// An entry with every field set apart from the others, so that a field read
// into another's place shows.
IndexEntry entryOf(file::FileStamp stamp, IndexEntry::Kind kind, std::int64_t base) {
    IndexEntry e;
    e.stamp = stamp;
    e.kind = kind;
    // With a base of 100 the numbers are from 98, first 99, last 101, to 102, size 103, at 110 and
    // sum 3107, no two alike.
    e.from = base - 2;
    e.to = base + 2;
    e.first = base - 1;
    e.last = base + 1;
    e.at = base + 10;
    e.size = base + 3;
    // The cast comes before the arithmetic, so a negative base wraps as unsigned numbers do: -1
    // gives 2^64 - 24, which fills the high bits of the sum.
    e.sum = static_cast<std::uint64_t>(base) * 31 + 7;
    return e;
}

TEST(IndexCodec, HeaderAndEntriesReadBackAsWritten) {
    const file::FileStamp stamp{{1, 2, 3, 4, 5, 6, -7}};
    IndexEntry series = entryOf(stamp, IndexEntry::Kept, 100);
    // The extremes of both number types go through the same path as ordinary values. `at` and
    // `size` stay 110 and 103, since a kept entry must lie within the 1000 bytes of records the
    // header states.
    series.from = std::numeric_limits<std::int64_t>::min();
    series.to = std::numeric_limits<std::int64_t>::max();
    series.sum = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::string, IndexEntry>> entries = {
        {"a.ics", series},
        {"b.ics", entryOf({}, IndexEntry::Unreadable, 0)},
        {"c.ics", entryOf(stamp, IndexEntry::Live, -1)},
        {"d.ics", entryOf({}, IndexEntry::Unrecorded, 0)},
        {"e.ics", entryOf(stamp, IndexEntry::Kept, 200)},
    };
    IndexWriter w;
    putHeader(w, {"identity", stamp, 5, 1000});
    for (const auto& [name, e] : entries)
        putEntry(w, name, e);
    std::string file = w.takeReady(true);

    std::optional<std::string_view> body = bodyOf(file, true);
    ASSERT_TRUE(body);
    // The body is a view into `file`, so `file` must outlive the reader and whatever is read
    // through it.
    IndexReader r(*body);
    IndexHeader h;
    ASSERT_TRUE(getHeader(r, h));
    EXPECT_EQ(h.identity, "identity");
    EXPECT_EQ(h.listing, stamp);
    EXPECT_EQ(h.count, 5);
    EXPECT_EQ(h.records, 1000);
    auto fields = [](const IndexEntry& x) {
        return std::tuple(x.stamp, x.kind,
                          std::vector({x.from, x.to, x.first, x.last, x.at, x.size}), x.sum);
    };
    for (const auto& [name, e] : entries) {
        std::string_view read;
        IndexEntry back;
        // Taken before getEntry moves the reader on: the body's size less what is left is the
        // offset at which this entry begins, which entryAt and stampAt need.
        std::size_t at = body->size() - r.left();
        ASSERT_TRUE(getEntry(r, read, back, h.records)) << name;
        EXPECT_EQ(read, name);
        EXPECT_EQ(fields(back), fields(e)) << name;
        // Read again where it lies, as a run does after loading.
        EXPECT_EQ(fields(entryAt(*body, at)), fields(e)) << name;
        EXPECT_EQ(stampAt(*body, at), e.stamp) << name;
    }
    // The count of entries and the end of the body must agree; the checksum is no longer part of
    // the body.
    EXPECT_TRUE(r.done());
}

// A table is checked by its checksum, not against the records: an entry
// that places its record outside them is refused however it was sealed.
TEST(IndexCodec, AKeptEntryWhoseRecordLiesOutsideTheRecordsIsRefused) {
    // A place is good when it starts at 0 or later, has no negative size and ends at 100 at most:
    // 0 + 100 and 100 + 0 just fit, 1 + 100 does not. In the two rows that wrap, adding place and
    // size overflows, so comparing the plain sum with 100 would not do.
    const std::vector<std::tuple<const char*, std::int64_t, std::int64_t, bool>> places = {
        // what, at, size, within 100 bytes of records
        {"all of them", 0, 100, true},
        {"none at the end", 100, 0, true},
        {"one byte past the end", 1, 100, false},
        {"starting past the end", 101, 0, false},
        {"before the start", -1, 1, false},
        {"a negative size", 10, -1, false},
        {"a size that wraps", 10, std::numeric_limits<std::int64_t>::max(), false},
        {"a place that wraps", std::numeric_limits<std::int64_t>::max(), 2, false},
    };
    for (const auto& [what, at, size, within] : places) {
        for (IndexEntry::Kind kind : {IndexEntry::Kept, IndexEntry::Live}) {
            IndexEntry e;
            e.kind = kind;
            e.at = at;
            e.size = size;
            IndexWriter w;
            putEntry(w, "a.ics", e);
            std::string bytes = w.take();
            // The entry is read without bodyOf, so no checksum takes part and the answer is
            // getEntry's own.
            IndexReader r(bytes);
            std::string_view name;
            IndexEntry back;
            // Only a kept entry has a record to read.
            EXPECT_EQ(getEntry(r, name, back, 100), within || kind != IndexEntry::Kept) << what;
        }
    }
}

// Where the table and the lookup lie are the file's last two numbers:
// anywhere but within the file, in that order, each with room for its
// checksum, is no place.
TEST(IndexCodec, ThePartsAreLookedForOnlyWithinTheFileAndInOrder) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The trailer takes 16 bytes and each checksum 8. In a file of 100 bytes the lookup can thus
    // start at 76 at the latest (76 + 8 + 16 = 100), and the table at 68 when the lookup is at 76.
    // The smallest file is 8 + 8 + 16 = 32 bytes. The kMax rows would overflow if sizes were added
    // to them unchecked.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t, bool>> places = {
        // table, lookup, file size, found
        {0, 8, 32, true},    {50, 76, 100, true},  {50, 77, 100, false},     {69, 76, 100, false},
        {68, 76, 100, true}, {76, 76, 100, false}, {80, 70, 100, false},     {-1, 76, 100, false},
        {0, -8, 100, false}, {0, 8, 31, false},    {kMax, kMax, 100, false}, {0, kMax, 100, false},
    };
    for (const auto& [table, lookup, size, found] : places) {
        std::optional<IndexPlaces> p = placesOf(trailer(table, lookup), size);
        EXPECT_EQ(p.has_value(), found) << table << " " << lookup << " " << size;
        if (p) {
            EXPECT_EQ(p->table, static_cast<std::uint64_t>(table));
            // Table, lookup and trailer must follow one another without a gap and end exactly at
            // the end of the file.
            EXPECT_EQ(p->table + p->tableSize, p->lookup);
            EXPECT_EQ(p->lookup + p->lookupSize + kTrailerSize, size);
        }
    }
    // These places would fit a file of 100 bytes, so the missing byte of the trailer is what gets
    // it refused.
    EXPECT_FALSE(placesOf(trailer(0, 8).substr(1), 100));
}

// The lookup as the file holds it.
std::string lookupOf(const std::vector<std::pair<std::uint64_t, std::int64_t>>& namesAt) {
    std::string out;
    // The lookup is handed over in slices, which make up its bytes when joined in the order they
    // come.
    putLookup(namesAt, [&](std::string_view slice) { out.append(slice); });
    return out;
}

TEST(IndexCodec, TheLookupLeadsAKeyToEveryNameThatHoldsIt) {
    std::uint64_t a = uidKey("a"), b = uidKey("b");
    // If the two keys were equal, the names of one would turn up under the other and the checks
    // below would mean nothing.
    ASSERT_NE(a, b);
    // Given out of order and with {a, 20} twice: the names come back in ascending order, and the
    // repeated pair once.
    std::string lookup = lookupOf({{b, 30}, {a, 20}, {b, 10}, {a, 20}, {b, 5}});
    EXPECT_EQ(namesAtOf(lookup, a), std::vector<std::int64_t>({20}));
    EXPECT_EQ(namesAtOf(lookup, b), std::vector<std::int64_t>({5, 10, 30}));
    EXPECT_TRUE(namesAtOf(lookup, uidKey("c")).empty());
    EXPECT_TRUE(namesAtOf(lookupOf({}), a).empty());
    // Damaged or cut short: no name at all rather than a wrong one.
    std::string flipped = lookup;
    flipped[3] = static_cast<char>(flipped[3] ^ 1);
    for (const std::string& bad : {flipped, lookup.substr(0, lookup.size() - 1), std::string()})
        EXPECT_TRUE(namesAtOf(bad, b).empty());
}

TEST(IndexCodec, AFileIsBelievedOnlyWithItsChecksum) {
    IndexWriter w;
    // Long enough to be summed in blocks as well as in its tail.
    for (int k = 0; k < 20; ++k)
        w.text("some text " + std::to_string(k));
    // The bytes are taken in two portions, and bodyOf must accept them joined: the checksum at the
    // end covers the earlier portion too.
    std::string first = w.takeReady(false);
    std::string file = first + w.takeReady(true);
    ASSERT_TRUE(bodyOf(file, true));
    // The first byte, one within the first portion, the last byte of the body (the checksum takes
    // the eight after it) and the last byte of the checksum itself.
    for (std::size_t at : {std::size_t{0}, first.size() / 2, file.size() - 9, file.size() - 1}) {
        std::string bad = file;
        bad[at] = static_cast<char>(bad[at] ^ 1);
        EXPECT_FALSE(bodyOf(bad, true)) << at;
        // Without the check the same bytes pass, so it is the caller who decides whether the sum
        // is compared.
        EXPECT_TRUE(bodyOf(bad, false)) << at;
    }
    // Seven bytes have no room for a checksum of eight, which is refused even when the sum is not
    // compared.
    EXPECT_FALSE(bodyOf(file.substr(0, 7), false));
}

TEST(IndexCodec, AnEntryOfAnUnknownKindOrANameWithoutItsZeroIsRefused) {
    IndexWriter w;
    putEntry(w, "a.ics", IndexEntry{});
    std::string good = w.take();
    std::string_view name;
    IndexEntry e;
    IndexReader ok(good);
    // The untouched entry must pass first; otherwise the refusals below could have some other
    // cause.
    EXPECT_TRUE(getEntry(ok, name, e, 0));
    std::string unknown = good;
    // The kind follows eight bytes, the six of "a.ics" with its zero, and a stamp of seven numbers
    // of eight bytes: 8 + 6 + 56 = 70. This offset must follow any change to the entry's layout.
    unknown[8 + 6 + 56] = IndexEntry::Unrecorded + 1;
    IndexReader r1(unknown);
    EXPECT_FALSE(getEntry(r1, name, e, 0));
    std::string noZero = good;
    // Byte 13 is the zero after the five letters of "a.ics".
    noZero[8 + 5] = 'x';
    IndexReader r2(noZero);
    EXPECT_FALSE(getEntry(r2, name, e, 0));
}

} // namespace
} // namespace halvo::calendar::vdir::test
