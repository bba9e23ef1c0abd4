// The layout of an index file, part by part, each part's writer beside its
// reader. Numbers are 64 bits in the machine's own order: the file is a cache
// of this machine's, and its identity names the build that wrote it.
//
// The file is the items' records (each one's events: UIDs, occurrences,
// texts) back to back, then the table (header, then per item its name, stamp,
// kind, the span its record covers and where the record lies, the record's
// checksum) sealed with its own checksum, then the lookup by UID, sealed too,
// then a trailer saying where the table and the lookup begin. A run reads the
// table whole and of the records only those its range needs; update and
// delete read the lookup.
#pragma once

#include "file/FileStamp.h"
#include "store/vdir/Checksum.h"
#include "store/vdir/ItemEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::calendar::vdir {

// The layout of the file, and what the entries mean: a change to either, or to
// how items are read, needs a new number.
inline constexpr char kIndexMagic[] = "halvo item index 5\n";
inline constexpr std::size_t kMaxIndexSize = std::size_t{1} << 30;
// How much of a part is held before it is written out.
inline constexpr std::size_t kIndexSlice = 256 * 1024;

class IndexWriter {
public:
    void byte(std::uint8_t v);
    void flag(bool v);
    void number(std::int64_t v);
    void text(std::string_view s);
    void zeroEndedText(std::string_view s);
    void optionalText(const std::optional<std::string>& s);

    std::size_t size() const { return out_.size(); }
    // The bytes ready to be written, taken out: those the checksum has taken
    // so far, or with `last` all of them, sealed with the checksum.
    std::string takeReady(bool last);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    Checksum sum_;
};

// Reads what IndexWriter wrote; any read past the end or out of range leaves
// ok false.
class IndexReader {
public:
    explicit IndexReader(std::string_view in) : in_(in) {}
    bool ok = true;
    bool done() const { return in_.empty(); }
    std::size_t left() const { return in_.size(); }

    std::uint8_t byte();
    bool flag();
    std::int64_t number();
    std::string_view text();
    std::string_view zeroEndedText();
    std::optional<std::string> optionalText();

private:
    void fail();
    std::string_view in_;
};

// Inline: reading a warm index is mostly these, called for every entry.
inline void IndexReader::fail() {
    ok = false;
    in_ = {};
}

inline void IndexWriter::byte(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
}
inline std::uint8_t IndexReader::byte() {
    if (in_.empty()) return fail(), 0;
    auto v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return v;
}

inline void IndexWriter::flag(bool v) {
    byte(v);
}
inline bool IndexReader::flag() {
    std::uint8_t b = byte();
    if (b > 1) fail();
    return b == 1;
}

inline void IndexWriter::number(std::int64_t v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
}
inline std::int64_t IndexReader::number() {
    std::int64_t v = 0;
    if (in_.size() < sizeof v) return fail(), 0;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
}

inline void IndexWriter::text(std::string_view s) {
    number(static_cast<std::int64_t>(s.size()));
    out_.append(s);
}
inline std::string_view IndexReader::text() {
    std::int64_t n = number();
    if (n < 0 || static_cast<std::uint64_t>(n) > in_.size()) return fail(), std::string_view();
    std::string_view s = in_.substr(0, static_cast<std::size_t>(n));
    in_.remove_prefix(s.size());
    return s;
}

inline void IndexWriter::zeroEndedText(std::string_view s) {
    number(static_cast<std::int64_t>(s.size() + 1));
    out_.append(s).push_back('\0');
}
inline std::string_view IndexReader::zeroEndedText() {
    std::string_view s = text();
    if (s.empty() || s.back() != '\0') return fail(), std::string_view();
    s.remove_suffix(1);
    return s;
}

inline void IndexWriter::optionalText(const std::optional<std::string>& s) {
    flag(s.has_value());
    if (s) text(*s);
}
inline std::optional<std::string> IndexReader::optionalText() {
    if (!flag()) return std::nullopt;
    return std::string(text());
}

// The file without its trailing checksum; none when it is too short, or when
// `checked` and the checksum is not that of the rest.
std::optional<std::string_view> bodyOf(std::string_view file, bool checked);

struct IndexHeader {
    std::string_view identity;
    file::FileStamp listing;  // of the listing the index keeps; none when it keeps none
    std::int64_t count = 0;   // how many entries follow
    std::int64_t records = 0; // the bytes of records before the table, where the table begins
};

void putHeader(IndexWriter& w, const IndexHeader& h);
bool getHeader(IndexReader& r, IndexHeader& h);

// One item file as it was read.
struct IndexEntry {
    // Unreadable: skipped. Kept: every occurrence of [from, to) of every
    // event is recorded. Live: a series with too many occurrences to keep,
    // or one a bound cut short; the item is read each time. Unrecorded:
    // only the name is known (a listing keeps every name).
    enum Kind : std::uint8_t { Unreadable, Kept, Live, Unrecorded };
    file::FileStamp stamp;
    Kind kind = Unreadable;
    // The range a kept record holds every occurrence of, and the earliest
    // start and latest end among those it holds (first > last: none).
    std::int64_t from = 0, to = 0;
    std::int64_t first = kNoStart, last = kNoEnd;
    // The record (per event its UID and occurrences, as putEvents writes
    // them): where it lies among the records, its size and checksum.
    std::int64_t at = 0, size = 0;
    std::uint64_t sum = 0;

    static constexpr std::int64_t kNoStart = std::numeric_limits<std::int64_t>::max(),
                                  kNoEnd = std::numeric_limits<std::int64_t>::min();
    // Whether a kept record may hold an occurrence of [from, to).
    bool mayMeet(std::int64_t rangeFrom, std::int64_t rangeTo) const {
        return first < rangeTo && last >= rangeFrom;
    }
};

// The name is kept with a terminating zero, so that the file system can be
// asked about it where it lies in the file's bytes. A kept entry's record
// lies within the `records` bytes before the table, or it is refused.
void putEntry(IndexWriter& w, std::string_view name, const IndexEntry& e);
bool getEntry(IndexReader& r, std::string_view& name, IndexEntry& e, std::int64_t records);

// The entry that getEntry accepted at `at` of `table`, read again without
// its checks (a run looks at each entry several times); its stamp alone.
IndexEntry entryAt(std::string_view table, std::size_t at);
file::FileStamp stampAt(std::string_view table, std::size_t at);

// The end of the file: where the table begins, and after it the lookup by
// UID. Sizes include their checksums.
struct IndexPlaces {
    std::uint64_t table = 0, lookup = 0;
    std::size_t tableSize = 0, lookupSize = 0;
};
inline constexpr std::size_t kTrailerSize = 16;
std::string trailer(std::int64_t table, std::int64_t lookup);
// Where the parts of a file of `size` bytes ending in `tail` lie: none when
// that is outside the file or out of order.
std::optional<IndexPlaces> placesOf(std::string_view tail, std::uint64_t size);

// The lookup by UID: per UID of a recorded event the key of the UID and where
// the name of the item that holds it lies in the file, ordered by key.
std::uint64_t uidKey(std::string_view uid);
// Gives the lookup to `write` in slices: for a big collection it is megabytes.
void putLookup(std::vector<std::pair<std::uint64_t, std::int64_t>> namesAt,
               const std::function<void(std::string_view)>& write);
// Where the names lie that `key` leads to; nothing when the lookup is damaged.
std::vector<std::int64_t> namesAtOf(std::string_view lookup, std::uint64_t key);

// Per event its UID and its recorded occurrences, in file order.
std::string putEvents(const std::vector<std::pair<std::string, std::string>>& events);
// Calls `each(uid, occurrences)` per recorded event while it returns true;
// false when it stopped or the record is damaged.
template <typename Each> bool getEvents(std::string_view bytes, Each&& each) {
    IndexReader r(bytes);
    for (std::int64_t n = r.number(); r.ok && n > 0; --n) {
        std::string_view uid = r.text(), occurrences = r.text();
        if (!r.ok || !each(uid, occurrences)) return false;
    }
    return r.ok && r.done();
}

// Occurrences as a list of distinct field sets, then one fixed-size record of
// times per occurrence, so that a range is picked without reading any text.
std::string putOccurrences(const std::vector<Occurrence>& list);
// The recorded occurrences that lie in [from, to); none when the record is damaged.
std::optional<std::vector<Occurrence>> getOccurrences(std::string_view bytes, std::time_t from,
                                                      std::time_t to);

} // namespace halvo::calendar::vdir
