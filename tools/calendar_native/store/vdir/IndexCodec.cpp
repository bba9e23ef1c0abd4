/*
 * Encodes and decodes the parts of an index: header, entry table, lookup from uid keys to table
 * positions, trailer, and the occurrences of events. Writers and readers mirror each other field
 * by field, so a change of order or width on one side has to be made on the other. Decoders read
 * several fields in a row and test the reader's `ok` afterwards. placesOf finds the table and the
 * lookup from the trailer, and a position out of the lookup leads stampAt and entryAt to an entry.
 */
#include "store/vdir/IndexCodec.h"

#include "store/vdir/Time.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halvo::calendar::vdir {

// Only bytes the checksum has taken are handed out, and it takes whole 32-byte blocks: of 70
// pending bytes, 64 leave and 6 wait for the next call. The last call adds those 6 to the sum and
// appends it after them.
std::string IndexWriter::takeReady(bool last) {
    std::size_t n = sum_.blocks(out_);
    if (last) {
        std::uint64_t total = sum_.finish(std::string_view(out_).substr(n));
        out_.append(reinterpret_cast<const char*>(&total), sizeof total);
        return std::exchange(out_, {});
    }
    std::string ready = out_.substr(0, n);
    out_.erase(0, n);
    return ready;
}
// Cuts the 8 checksum bytes off the end. With `checked` false only the length is tested, not the
// content.
std::optional<std::string_view> bodyOf(std::string_view file, bool checked) {
    std::uint64_t sum;
    if (file.size() < sizeof sum) return std::nullopt;
    std::string_view body = file.substr(0, file.size() - sizeof sum);
    std::memcpy(&sum, file.data() + body.size(), sizeof sum);
    if (checked && checksum(body) != sum) return std::nullopt;
    return body;
}

void putHeader(IndexWriter& w, const IndexHeader& h) {
    w.text(h.identity);
    for (std::int64_t v : h.listing.values)
        w.number(v);
    w.number(h.count);
    w.number(h.records);
}
bool getHeader(IndexReader& r, IndexHeader& h) {
    h.identity = r.text();
    for (std::int64_t& v : h.listing.values)
        v = r.number();
    h.count = r.number();
    h.records = r.number();
    // On false, `h` may already hold some of the values read.
    return r.ok && h.records >= 0;
}

// The layout is read by getEntry and also by raw offsets in stampAt and entryAt, so all three
// depend on this order.
void putEntry(IndexWriter& w, std::string_view name, const IndexEntry& e) {
    w.zeroEndedText(name);
    for (std::int64_t v : e.stamp.values)
        w.number(v);
    w.byte(e.kind);
    for (std::int64_t v : {e.from, e.to, e.first, e.last, e.at, e.size})
        w.number(v);
    w.number(static_cast<std::int64_t>(e.sum));
}
bool getEntry(IndexReader& r, std::string_view& name, IndexEntry& e, std::int64_t records) {
    name = r.zeroEndedText();
    if (!r.ok) return false;
    for (std::int64_t& v : e.stamp.values)
        v = r.number();
    std::uint8_t kind = r.byte();
    // Tested before the cast, so that no number outside the enumeration becomes a Kind.
    if (kind > IndexEntry::Unrecorded) return false;
    e.kind = static_cast<IndexEntry::Kind>(kind);
    for (std::int64_t* v : {&e.from, &e.to, &e.first, &e.last, &e.at, &e.size})
        *v = r.number();
    e.sum = static_cast<std::uint64_t>(r.number());
    // A kept entry must point inside the records. Subtracting the size avoids an overflow that at
    // + size could have: with 1000 bytes of records and size 200, at 800 passes and 801 fails.
    if (e.kind == IndexEntry::Kept && (e.at < 0 || e.size < 0 || e.at > records - e.size))
        return false;
    return r.ok;
}

namespace {

// Where an entry's stamp lies, after its name.
const char* stampIn(std::string_view table, std::size_t at) {
    // Copied with memcpy because an entry can start at an unaligned address. For an entry at 100
    // with a name length of 6, the stamp starts at 114.
    std::int64_t name;
    std::memcpy(&name, table.data() + at, sizeof name);
    return table.data() + at + sizeof name + static_cast<std::size_t>(name);
}

} // namespace

// Reads the stamp alone, without decoding the rest. No bounds are tested: `at` must be the start
// of a whole entry in `table`. The same holds for entryAt.
file::FileStamp stampAt(std::string_view table, std::size_t at) {
    file::FileStamp s;
    std::memcpy(s.values.data(), stampIn(table, at), sizeof s.values);
    return s;
}
IndexEntry entryAt(std::string_view table, std::size_t at) {
    IndexEntry e;
    const char* p = stampIn(table, at);
    std::memcpy(e.stamp.values.data(), p, sizeof e.stamp.values);
    p += sizeof e.stamp.values;
    e.kind = static_cast<IndexEntry::Kind>(*p++);
    for (std::int64_t* v : {&e.from, &e.to, &e.first, &e.last, &e.at, &e.size}) {
        std::memcpy(v, p, sizeof *v);
        p += sizeof *v;
    }
    std::memcpy(&e.sum, p, sizeof e.sum);
    return e;
}

std::string trailer(std::int64_t table, std::int64_t lookup) {
    IndexWriter w;
    w.number(table);
    w.number(lookup);
    return w.take();
}
std::optional<IndexPlaces> placesOf(std::string_view tail, std::uint64_t size) {
    IndexReader r(tail);
    std::int64_t table = r.number(), lookup = r.number();
    // Each part holds at least its checksum.
    constexpr std::uint64_t sum = 8;
    // The order of the tests keeps the unsigned subtractions from wrapping: `size` is compared
    // before the trailer and a checksum are taken off, and `lookup` is at least 8 before 8 is.
    // With the lookup at 500, the table may start at 492 at the latest.
    if (!r.ok || !r.done() || table < 0 || lookup < static_cast<std::int64_t>(sum) ||
        size < kTrailerSize + sum ||
        static_cast<std::uint64_t>(lookup) > size - kTrailerSize - sum ||
        static_cast<std::uint64_t>(table) > static_cast<std::uint64_t>(lookup) - sum)
        return std::nullopt;
    IndexPlaces p;
    p.table = static_cast<std::uint64_t>(table);
    p.lookup = static_cast<std::uint64_t>(lookup);
    // Both sizes include the part's own checksum, as bodyOf expects.
    p.tableSize = static_cast<std::size_t>(p.lookup - p.table);
    p.lookupSize = static_cast<std::size_t>(size - kTrailerSize - p.lookup);
    return p;
}

// Different uids can share a key, so a hit in the lookup is a candidate, not proof of the uid.
std::uint64_t uidKey(std::string_view uid) {
    return checksum(uid);
}
void putLookup(std::vector<std::pair<std::uint64_t, std::int64_t>> namesAt,
               const std::function<void(std::string_view)>& write) {
    // namesAtOf's binary search relies on this order. Repeated pairs collapse, but one key with
    // several positions keeps a row for each.
    std::sort(namesAt.begin(), namesAt.end());
    namesAt.erase(std::unique(namesAt.begin(), namesAt.end()), namesAt.end());
    IndexWriter w;
    for (const auto& [key, at] : namesAt) {
        w.number(static_cast<std::int64_t>(key));
        w.number(at);
        // Full slices go out early, so the encoded lookup is not held in memory whole.
        if (w.size() >= kIndexSlice) write(w.takeReady(false));
    }
    // Runs even without rows: an empty lookup is its checksum alone, the smallest that placesOf
    // accepts.
    write(w.takeReady(true));
}
std::vector<std::int64_t> namesAtOf(std::string_view lookup, std::uint64_t key) {
    std::vector<std::int64_t> out;
    std::optional<std::string_view> body = bodyOf(lookup, true);
    // Each row is an 8-byte key and an 8-byte position. A damaged lookup gives the same empty list
    // as a key that is not there.
    if (!body || body->size() % 16 != 0) return out;
    auto keyAt = [&](std::size_t k) {
        std::uint64_t v;
        std::memcpy(&v, body->data() + 16 * k, sizeof v);
        return v;
    };
    std::size_t lo = 0, hi = body->size() / 16;
    // Finds the first row whose key is not below `key`. For keys 3, 7, 7, 9 and a search for 7,
    // `hi` drops to 2, then 1, and `lo` rises to 1; the loop after it collects rows 1 and 2.
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (keyAt(mid) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (; lo < body->size() / 16 && keyAt(lo) == key; ++lo) {
        std::int64_t at;
        std::memcpy(&at, body->data() + 16 * lo + 8, sizeof at);
        out.push_back(at);
    }
    return out;
}

std::string putEvents(const std::vector<std::pair<std::string, std::string>>& events) {
    IndexWriter w;
    // The count comes first, then each uid with its already encoded occurrences as a nested text.
    w.number(static_cast<std::int64_t>(events.size()));
    for (const auto& [uid, occurrences] : events) {
        w.text(uid);
        w.text(occurrences);
    }
    return w.take();
}

namespace {

// What an occurrence holds besides its times: the same for every occurrence
// of a series but those that were changed one by one.
void putFields(IndexWriter& w, const EventFields& f) {
    // getFields and skipFields follow this order too. Start and end are left out because
    // putOccurrences stores them per occurrence.
    for (const auto* t : {&f.title, &f.location, &f.notes, &f.url})
        w.optionalText(*t);
    w.flag(f.allDay);
    w.flag(f.recurring);
    // The flag keeps an absent attendee list apart from an empty one.
    w.flag(f.attendees.has_value());
    if (f.attendees) {
        w.number(static_cast<std::int64_t>(f.attendees->size()));
        for (const Attendee& a : *f.attendees) {
            w.optionalText(a.name);
            w.optionalText(a.url);
        }
    }
}
std::optional<EventFields> getFields(IndexReader& r) {
    EventFields f;
    for (auto* t : {&f.title, &f.location, &f.notes, &f.url})
        *t = r.optionalText();
    f.allDay = r.flag();
    f.recurring = r.flag();
    if (r.flag()) {
        std::int64_t n = r.number();
        f.attendees.emplace();
        // `ok` is part of the condition so that a damaged, huge count stops at the first failed
        // read.
        for (std::int64_t k = 0; r.ok && k < n; ++k) {
            Attendee a;
            a.name = r.optionalText();
            a.url = r.optionalText();
            f.attendees->push_back(std::move(a));
        }
    }
    if (!r.ok) return std::nullopt;
    return f;
}

// Steps over what getFields reads, copying nothing; false when damaged.
bool skipFields(IndexReader& r) {
    // An optional text is a flag, followed by the text only when the flag is set.
    for (int t = 0; t < 4; ++t)
        if (r.flag()) r.text();
    r.flag();
    r.flag();
    if (r.flag()) {
        std::int64_t n = r.number();
        for (std::int64_t k = 0; r.ok && k < n; ++k)
            for (int t = 0; t < 2; ++t)
                if (r.flag()) r.text();
    }
    return r.ok;
}

// Compares what putFields writes, so occurrences that differ only in their times count as the
// same.
bool sameFields(const EventFields& a, const EventFields& b) {
    auto names = [](const std::optional<std::vector<Attendee>>& list) {
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> out;
        if (list)
            for (const Attendee& x : *list)
                out.emplace_back(x.name, x.url);
        return out;
    };
    // `names` turns an absent list and an empty one into the same value, hence the separate
    // has_value test.
    return a.title == b.title && a.location == b.location && a.notes == b.notes && a.url == b.url &&
           a.allDay == b.allDay && a.recurring == b.recurring &&
           a.attendees.has_value() == b.attendees.has_value() &&
           names(a.attendees) == names(b.attendees);
}

} // namespace

std::string putOccurrences(const std::vector<Occurrence>& list) {
    // These point into `list`, which stays unchanged until the fields are written.
    std::vector<const EventFields*> shapes;
    std::vector<std::int64_t> shapeOf;
    for (const Occurrence& o : list) {
        // Searched from the newest shape back, so a run of like occurrences matches at the first
        // comparison.
        auto same = std::find_if(shapes.rbegin(), shapes.rend(),
                                 [&](const EventFields* f) { return sameFields(*f, o.fields); });
        if (same == shapes.rend()) {
            shapes.push_back(&o.fields);
            shapeOf.push_back(static_cast<std::int64_t>(shapes.size() - 1));
        } else {
            // Turns the reverse position into an index: with three shapes and a match on the
            // newest, 3 - 0 - 1 gives 2.
            shapeOf.push_back(static_cast<std::int64_t>(shapes.rend() - same - 1));
        }
    }
    IndexWriter w;
    w.number(static_cast<std::int64_t>(shapes.size()));
    for (const EventFields* f : shapes)
        putFields(w, *f);
    w.number(static_cast<std::int64_t>(list.size()));
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Occurrence& o = list[k];
        // Start and end must both be set; they are read without a test.
        w.number(o.fields.start->time_since_epoch().count());
        w.number(o.fields.end->time_since_epoch().count());
        w.number(shapeOf[k]);
        // The flag tells a missing recurrence id from one that is 0, since both store 0 as the
        // number.
        w.flag(o.recurrenceId.has_value());
        w.number(o.recurrenceId.value_or(0));
    }
    return w.take();
}
std::optional<std::vector<Occurrence>> getOccurrences(std::string_view bytes, std::time_t from,
                                                      std::time_t to) {
    IndexReader r(bytes);
    std::int64_t shapeCount = r.number();
    // Most entries hold nothing in the range: their texts are read only once
    // the times say they are needed, and most records' texts are never copied.
    IndexReader shapesAt = r;
    // `shapesAt` stays at the first shape while `r` moves on to the occurrences, so the texts can
    // still be decoded later.
    for (std::int64_t k = 0; r.ok && k < shapeCount; ++k)
        if (!skipFields(r)) return std::nullopt;
    std::vector<EventFields> shapes;
    auto readShapes = [&] {
        for (std::int64_t k = 0; k < shapeCount; ++k) {
            std::optional<EventFields> f = getFields(shapesAt);
            if (!f) return false;
            shapes.push_back(std::move(*f));
        }
        return true;
    };
    std::vector<Occurrence> out;
    for (std::int64_t n = r.number(); r.ok && n > 0; --n) {
        Instant start(Instant::duration(r.number())), end(Instant::duration(r.number()));
        std::int64_t shape = r.number();
        bool hasId = r.flag();
        std::int64_t id = r.number();
        // Tested before the range, so a bad shape number spoils the record even when its
        // occurrence would be left out.
        if (!r.ok || shape < 0 || shape >= shapeCount) return std::nullopt;
        // A cheap first cut on times alone. For the range 100 to 200, a start at 200 or an end at
        // 99 is dropped; an end at exactly 100 goes on to `selected`, which decides.
        if (secondsOf(start) >= to || secondsOf(end) < from) continue;
        // A valid shape number means there is at least one shape, so after the first decoding the
        // vector is no longer empty and the texts are read once.
        if (shapes.empty() && !readShapes()) return std::nullopt;
        Occurrence o{shapes[static_cast<std::size_t>(shape)], std::nullopt};
        o.fields.start = start;
        o.fields.end = end;
        if (hasId) o.recurrenceId = static_cast<std::time_t>(id);
        if (selected(o.fields, from, to)) out.push_back(std::move(o));
    }
    // Leftover bytes count as damage just as missing ones do, and the occurrences gathered so far
    // are discarded.
    if (!r.ok || !r.done()) return std::nullopt;
    return out;
}

} // namespace halvo::calendar::vdir
