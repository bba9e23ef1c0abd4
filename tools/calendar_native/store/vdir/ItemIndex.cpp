#include "store/vdir/ItemIndex.h"

#include "linux/DurableFile.h"
#include "store/vdir/Bounds.h"
#include "store/vdir/Collection.h"
#include "store/vdir/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// The layout of the file, and what the entries mean: a change to either, or to
// how items are read, needs a new number.
constexpr char kMagic[] = "halvo item index 4\n";
constexpr std::size_t kMaxIndexSize = std::size_t{1} << 30;
// A file written within this many seconds may be written again within the same
// tick of the file system's clock without its stamp showing it: it is not
// recorded until it is older.
constexpr std::time_t kSettleSeconds = 2;
// Below this many items per thread a second thread costs more than it saves.
constexpr std::size_t kStampsPerThread = 2000;

using Stamp = std::array<std::int64_t, 7>;

Stamp stampOf(const struct stat& st) {
    return Stamp{static_cast<std::int64_t>(st.st_dev),
                 static_cast<std::int64_t>(st.st_ino),
                 st.st_size,
                 st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec};
}

// The stamp of the regular file `file`, relative to the directory `dir` when
// that is open.
std::optional<Stamp> stampOf(const char* file, int dir = AT_FDCWD) {
    struct stat st {};
    if (::fstatat(dir, file, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stampOf(st);
}

// The stamp of the open directory `dir`: it changes whenever a name in it is
// made, removed or renamed.
std::optional<Stamp> directoryStampOf(int dir) {
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return stampOf(st);
}

// Whether a stamp is old enough that no later change can share its clock tick.
bool settled(const Stamp& stamp) {
    constexpr std::size_t mtime = 3, ctime = 5; // the stamp's seconds of modification and change
    std::time_t before = std::time(nullptr) - kSettleSeconds;
    return stamp[mtime] < before && stamp[ctime] < before;
}

std::string stampText(const fs::path& file) {
    std::string out = file.string();
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        out.append(" -> ").append(fs::read_symlink(file, ec).string());
    }
    std::optional<Stamp> s = stampOf(file.c_str());
    if (!s) return out.append(" none");
    for (std::int64_t v : *s)
        out.append(" ").append(std::to_string(v));
    return out;
}

// What the answers depend on besides the items: this build of the tool, the
// local zone and the zone data. Any change rebuilds the index.
std::string identityOf(std::string_view collection) {
    std::string id(kMagic);
    id.append(stampText("/proc/self/exe")).append("\n");
    const char* tz = std::getenv("TZ");
    id.append(tz ? "TZ=" : "TZ unset").append(tz ? tz : "");
    if (tz) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (!name.empty() && name.find("..") == std::string::npos)
            id.append(" ").append(stampText(
                name[0] == '/' ? fs::path(name) : "/usr/share/zoneinfo" / fs::path(name)));
    }
    id.append("\n").append(stampText("/etc/localtime")).append("\n");
    id.append(stampText("/usr/share/zoneinfo/tzdata.zi")).append("\n");
    id += collection;
    return id;
}

// A checksum over words in four lanes: each step is a bijection of its lane,
// and so is each lane's share of the result, so a change to any one word
// always changes it. Fed in blocks, so that a long index need not be in
// memory whole to be written.
class Checksum {
public:
    // Takes the whole 32-byte blocks of `bytes`; returns how many bytes that is.
    std::size_t blocks(std::string_view bytes) {
        std::size_t i = 0;
        for (; i + 32 <= bytes.size(); i += 32) {
            for (std::size_t k = 0; k < 4; ++k) {
                std::uint64_t w;
                std::memcpy(&w, bytes.data() + i + 8 * k, 8);
                lane_[k] = (lane_[k] ^ w) * 0xff51afd7ed558ccdull;
                lane_[k] ^= lane_[k] >> 32;
            }
        }
        length_ += i;
        return i;
    }
    // The result, with the last bytes (fewer than a block).
    std::uint64_t finish(std::string_view tail) const {
        std::uint64_t h = length_ + tail.size();
        for (std::uint64_t l : lane_)
            h = (h ^ l) * 0xc4ceb9fe1a85ec53ull;
        for (char c : tail)
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        return h ^ (h >> 29);
    }

private:
    std::array<std::uint64_t, 4> lane_{0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full,
                                       0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull};
    std::uint64_t length_ = 0;
};

std::uint64_t checksum(std::string_view bytes) {
    Checksum c;
    return c.finish(bytes.substr(c.blocks(bytes)));
}

class Writer {
public:
    std::string out;
    void byte(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void number(std::int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void text(std::string_view s) {
        number(static_cast<std::int64_t>(s.size()));
        out.append(s);
    }
    void optionalText(const std::optional<std::string>& s) {
        byte(s.has_value());
        if (s) text(*s);
    }
    void instant(const std::optional<Instant>& i) {
        byte(i.has_value());
        if (i) number(i->time_since_epoch().count());
    }
};

// Reads what Writer wrote; any read past the end or out of range leaves ok false.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool ok = true;
    bool done() const { return in_.empty(); }

    std::uint8_t byte() {
        if (in_.empty()) return fail(), 0;
        auto v = static_cast<std::uint8_t>(in_[0]);
        in_.remove_prefix(1);
        return v;
    }
    std::int64_t number() {
        std::int64_t v = 0;
        if (in_.size() < sizeof v) return fail(), 0;
        std::memcpy(&v, in_.data(), sizeof v);
        in_.remove_prefix(sizeof v);
        return v;
    }
    std::string_view text() {
        std::int64_t n = number();
        if (n < 0 || static_cast<std::uint64_t>(n) > in_.size()) return fail(), std::string_view();
        std::string_view s = in_.substr(0, static_cast<std::size_t>(n));
        in_.remove_prefix(s.size());
        return s;
    }
    std::optional<std::string> optionalText() {
        if (!flag()) return std::nullopt;
        return std::string(text());
    }
    std::optional<Instant> instant() {
        if (!flag()) return std::nullopt;
        return Instant(Instant::duration(number()));
    }
    bool flag() {
        std::uint8_t b = byte();
        if (b > 1) fail();
        return b == 1;
    }

private:
    void fail() {
        ok = false;
        in_ = {};
    }
    std::string_view in_;
};

// The years around the present that an entry covers besides the range that
// was asked for, and how many occurrences it may hold: a series with more is
// read each time instead.
constexpr std::time_t kPastCovered = 62 * 86400, kFutureCovered = 183 * 86400;
constexpr std::size_t kMaxKept = 1500;

// What an occurrence holds besides its times: the same for every occurrence
// of a series but those that were changed one by one.
void writeFields(Writer& w, const EventFields& f) {
    for (const auto* t : {&f.title, &f.location, &f.notes, &f.url})
        w.optionalText(*t);
    w.byte(f.allDay);
    w.byte(f.recurring);
    w.byte(f.attendees.has_value());
    if (f.attendees) {
        w.number(static_cast<std::int64_t>(f.attendees->size()));
        for (const Attendee& a : *f.attendees) {
            w.optionalText(a.name);
            w.optionalText(a.url);
        }
    }
}

std::optional<EventFields> readFields(Reader& r) {
    EventFields f;
    for (auto* t : {&f.title, &f.location, &f.notes, &f.url})
        *t = r.optionalText();
    f.allDay = r.flag();
    f.recurring = r.flag();
    if (r.flag()) {
        std::int64_t n = r.number();
        f.attendees.emplace();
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

bool sameFields(const EventFields& a, const EventFields& b) {
    auto names = [](const std::optional<std::vector<Attendee>>& list) {
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> out;
        if (list)
            for (const Attendee& x : *list)
                out.emplace_back(x.name, x.url);
        return out;
    };
    return a.title == b.title && a.location == b.location && a.notes == b.notes && a.url == b.url &&
           a.allDay == b.allDay && a.recurring == b.recurring &&
           a.attendees.has_value() == b.attendees.has_value() &&
           names(a.attendees) == names(b.attendees);
}

// Occurrences as a list of distinct field sets, then one fixed-size record of
// times per occurrence, so that a range is picked without reading any text.
std::string encode(const std::vector<Occurrence>& list) {
    std::vector<const EventFields*> shapes;
    std::vector<std::int64_t> shapeOf;
    for (const Occurrence& o : list) {
        auto same = std::find_if(shapes.rbegin(), shapes.rend(),
                                 [&](const EventFields* f) { return sameFields(*f, o.fields); });
        if (same == shapes.rend()) {
            shapes.push_back(&o.fields);
            shapeOf.push_back(static_cast<std::int64_t>(shapes.size() - 1));
        } else {
            shapeOf.push_back(static_cast<std::int64_t>(shapes.rend() - same - 1));
        }
    }
    Writer w;
    w.number(static_cast<std::int64_t>(shapes.size()));
    for (const EventFields* f : shapes)
        writeFields(w, *f);
    w.number(static_cast<std::int64_t>(list.size()));
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Occurrence& o = list[k];
        w.number(o.fields.start->time_since_epoch().count());
        w.number(o.fields.end->time_since_epoch().count());
        w.number(shapeOf[k]);
        w.byte(o.recurrenceId.has_value());
        w.number(o.recurrenceId.value_or(0));
    }
    return std::move(w.out);
}

// The recorded occurrences that lie in [from, to); none when the record is damaged.
std::optional<std::vector<Occurrence>> decode(std::string_view bytes, std::time_t from,
                                              std::time_t to) {
    Reader r(bytes);
    std::int64_t shapeCount = r.number();
    std::vector<EventFields> shapes;
    for (std::int64_t k = 0; r.ok && k < shapeCount; ++k) {
        std::optional<EventFields> f = readFields(r);
        if (!f) return std::nullopt;
        shapes.push_back(std::move(*f));
    }
    std::vector<Occurrence> out;
    for (std::int64_t n = r.number(); r.ok && n > 0; --n) {
        Instant start(Instant::duration(r.number())), end(Instant::duration(r.number()));
        std::int64_t shape = r.number();
        bool hasId = r.flag();
        std::int64_t id = r.number();
        if (!r.ok || shape < 0 || shape >= static_cast<std::int64_t>(shapes.size()))
            return std::nullopt;
        // Most records lie outside the range: their texts are never copied.
        if (secondsOf(start) >= to || secondsOf(end) < from) continue;
        Occurrence o{shapes[static_cast<std::size_t>(shape)], std::nullopt};
        o.fields.start = start;
        o.fields.end = end;
        if (hasId) o.recurrenceId = static_cast<std::time_t>(id);
        if (selected(o.fields, from, to)) out.push_back(std::move(o));
    }
    if (!r.ok || !r.done()) return std::nullopt;
    return out;
}

// The whole cache file, or none when it is not a plain file of a sane size.
// Mapped rather than read: the index of a big collection is megabytes, and a
// lookup touches little of it. Cache files are only ever replaced by a rename,
// never shortened in place, so a mapping stays whole while it is used.
std::optional<std::pair<std::shared_ptr<const char>, std::size_t>>
readIndexFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::pair<std::shared_ptr<const char>, std::size_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::size_t>(st.st_size) <= kMaxIndexSize) {
        std::size_t size = static_cast<std::size_t>(st.st_size);
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at != MAP_FAILED) {
            out.emplace(std::shared_ptr<const char>(
                            static_cast<const char*>(at),
                            [size](const char* p) { ::munmap(const_cast<char*>(p), size); }),
                        size);
        } else {
            // A file system that cannot map files: read it.
            std::size_t got = 0;
            std::shared_ptr<char[]> bytes(new char[size]);
            while (got < size) {
                ssize_t n = ::read(fd, bytes.get() + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == size) out.emplace(std::shared_ptr<const char>(bytes, bytes.get()), size);
        }
    }
    ::close(fd);
    return out;
}

std::vector<Item> eventsOfFile(const fs::path& file) {
    std::optional<std::string> text = readFile(file);
    return text ? readItems(*text) : std::vector<Item>{};
}

// Per event its UID and its recorded occurrences, in file order.
std::string encodeEvents(const std::vector<std::pair<std::string, std::string>>& events) {
    Writer w;
    w.number(static_cast<std::int64_t>(events.size()));
    for (const auto& [uid, occurrences] : events) {
        w.text(uid);
        w.text(occurrences);
    }
    return std::move(w.out);
}

// Calls `each(uid, occurrences)` per recorded event while it returns true;
// false when it stopped or the record is damaged.
template <typename Each> bool walkEvents(std::string_view bytes, Each&& each) {
    Reader r(bytes);
    for (std::int64_t n = r.number(); r.ok && n > 0; --n) {
        std::string_view uid = r.text(), occurrences = r.text();
        if (!r.ok || !each(uid, occurrences)) return false;
    }
    return r.ok && r.done();
}

// What follows the index's identity: the stamp of the listing it keeps (zeros
// when none) and how many entries follow.
bool readListing(Reader& r, Stamp& listed, std::int64_t& count) {
    for (std::int64_t& v : listed)
        v = r.number();
    count = r.number();
    return r.ok;
}

// One entry: the item file's name, kept with its terminating zero so that the
// file system can be asked about it where it lies, and what was recorded.
template <typename Entry> bool readEntry(Reader& r, std::string_view& name, Entry& e) {
    name = r.text();
    if (name.empty() || name.back() != '\0') return false;
    name.remove_suffix(1);
    for (std::int64_t& v : e.stamp)
        v = r.number();
    std::uint8_t kind = r.byte();
    if (kind > Entry::Unrecorded) return false;
    e.kind = static_cast<typename Entry::Kind>(kind);
    e.events = r.text();
    e.from = r.number();
    e.to = r.number();
    return r.ok;
}

// The events' occurrences as the store gathers them: in file order, at most
// kMaxOccurrencesPerSeries per event and `room` in all.
std::vector<ItemIndex::Found> gather(const std::vector<Item>& items, std::time_t from,
                                     std::time_t to, std::size_t room, bool& full) {
    std::vector<ItemIndex::Found> out;
    std::size_t taken = 0;
    for (const Item& item : items) {
        if (taken == room) {
            full = true;
            break;
        }
        out.push_back({item.uid, item.occurrences(
                                     from, to, std::min(room - taken, kMaxOccurrencesPerSeries))});
        taken += out.back().occurrences.size();
    }
    return out;
}

// Private directories for the cache, as the XDG rules ask of ~/.cache too.
bool makeDirectories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirectories(dir.parent_path()))
        return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

fs::path ItemIndex::fileFor(const fs::path& cacheDir, const fs::path& collection) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.index",
                  static_cast<unsigned long long>(checksum(collection.string())));
    return cacheDir / "index" / name;
}

ItemIndex::ItemIndex(fs::path cacheDir, fs::path collection)
    : cacheDir_(std::move(cacheDir)), collection_(std::move(collection)) {
    if (cacheDir_.empty()) {
        listed_ = itemNames(collection_);
        names_.assign(listed_.begin(), listed_.end());
        entries_.resize(names_.size());
        return;
    }
    // Stamps are taken relative to the collection: no walk of the whole path per item.
    dir_ = ::open(collection_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    file_ = fileFor(cacheDir_, collection_);
    identity_ = identityOf(collection_.string());
    // Anything that is not exactly a whole index of this collection, written
    // by this build in this zone, is thrown away and built again.
    if (!load(identity_)) {
        list(directoryStampOf(dir_));
        entries_.assign(names_.size(), std::nullopt);
        loaded_.reset();
        dirty_ = true;
    }
    takeStamps();
}

ItemIndex::~ItemIndex() {
    if (dir_ >= 0) ::close(dir_);
}

void ItemIndex::list(const std::optional<Stamp>& before) {
    listed_ = itemNames(collection_);
    names_.assign(listed_.begin(), listed_.end());
    // The listing is worth keeping only if nothing changed while it was read
    // and no change can still come within the same tick of the clock.
    std::optional<Stamp> after = directoryStampOf(dir_);
    listing_ = before && before == after && settled(*before) ? *before : Stamp{};
}

bool ItemIndex::load(std::string_view identity) {
    auto bytes = readIndexFile(file_);
    if (!bytes || bytes->second < 8) return false;
    loaded_ = std::move(bytes->first);
    std::string_view body(loaded_.get(), bytes->second - 8);
    std::uint64_t sum;
    std::memcpy(&sum, loaded_.get() + body.size(), 8);
    if (checksum(body) != sum) return false;

    Reader r(body);
    if (r.text() != identity || !r.ok) return false;
    Stamp listed{};
    std::int64_t count = 0;
    // Every entry takes more than 64 bytes: a count beyond that is no count.
    if (!readListing(r, listed, count) || count < 0 ||
        static_cast<std::uint64_t>(count) > body.size() / 64)
        return false;
    // While the collection's directory is as it was when the recorded listing
    // was read, no name in it came or went: the listing is the index's own.
    std::optional<Stamp> now = directoryStampOf(dir_);
    bool trusted = listed != Stamp{} && now == listed;
    if (trusted) {
        listing_ = listed;
        names_.reserve(static_cast<std::size_t>(count));
        entries_.reserve(static_cast<std::size_t>(count));
    } else {
        list(now);
        entries_.resize(names_.size());
    }

    // Entries are written in the order of the names, which the listing sorts.
    std::size_t kept = 0, stored = 0, next = 0;
    while (!r.done()) {
        std::string_view name;
        Entry e;
        if (!readEntry(r, name, e)) return false;
        if (trusted) {
            if (!isItemName(name) || (!names_.empty() && name <= names_.back())) return false;
            names_.emplace_back(name);
            entries_.emplace_back();
            if (e.kind != Entry::Unrecorded) entries_.back() = e;
            continue;
        }
        if (e.kind == Entry::Unrecorded) continue;
        ++stored;
        while (next < names_.size() && names_[next] < name)
            ++next;
        if (next == names_.size() || names_[next] != name) continue;
        entries_[next++] = e;
        ++kept;
    }
    // Entries of files that are gone are dropped at the next save, and a
    // listing worth keeping is kept.
    dirty_ = kept != stored || listing_ != listed;
    return true;
}

void ItemIndex::takeStamps() {
    stamps_.resize(names_.size());
    // Most of a warm run is spent asking the file system about each item: two
    // threads ask at once. Without a second thread this one asks alone.
    auto take = [this](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (entries_[i]) stamps_[i] = stampOf(names_[i].data(), dir_);
    };
    std::size_t half = names_.size() / 2;
    std::optional<std::thread> helper;
    if (half >= kStampsPerThread) {
        try {
            helper.emplace(take, half, names_.size());
        } catch (const std::system_error&) {}
    }
    take(0, helper ? half : names_.size());
    if (helper) helper->join();
}

const ItemIndex::Entry* ItemIndex::current(std::size_t i) const {
    const std::optional<Entry>& e = entries_[i];
    if (!e) return nullptr;
    const std::optional<Stamp>& now = stamps_[i];
    return now && *now == e->stamp ? &*e : nullptr;
}

std::vector<Item> ItemIndex::refresh(std::size_t i, std::time_t from, std::time_t to) {
    fs::path path = file(i);
    if (cacheDir_.empty()) return eventsOfFile(path);
    std::optional<Stamp> before = stampOf(names_[i].data(), dir_);
    std::optional<std::string> text = readFile(path);
    std::vector<Item> items = text ? readItems(*text) : std::vector<Item>{};

    // Recorded only when the bytes read are the ones the stamp describes.
    std::optional<Stamp> after = stampOf(names_[i].data(), dir_);
    if (!text || !before || before != after || !settled(*before)) {
        if (entries_[i]) dirty_ = true;
        entries_[i].reset();
        return items;
    }
    Entry e;
    e.stamp = *before;
    if (!items.empty()) {
        e.kind = Entry::Kept;
        // Single events keep their one occurrence (or none), whatever the range.
        e.from = std::numeric_limits<std::int64_t>::min();
        e.to = std::numeric_limits<std::int64_t>::max();
        std::time_t now = std::time(nullptr);
        for (const Item& item : items) {
            if (!item.recurring()) continue;
            e.from = std::min(from, now - kPastCovered);
            e.to = std::max(to, now + kFutureCovered);
        }
        std::vector<std::pair<std::string, std::string>> events;
        for (const Item& item : items) {
            std::vector<Occurrence> kept;
            bool whole = true;
            if (!item.recurring()) {
                if (std::optional<Occurrence> only = item.firstOccurrence())
                    kept.push_back(std::move(*only));
            } else {
                // With the store's own bound: an answer it cuts short is not kept.
                kept = item.occurrences(static_cast<std::time_t>(e.from),
                                        static_cast<std::time_t>(e.to), kMaxOccurrencesPerSeries,
                                        &whole);
            }
            if (!whole || kept.size() > kMaxKept) {
                e.kind = Entry::Live;
                break;
            }
            events.emplace_back(item.uid, encode(kept));
        }
        if (e.kind == Entry::Kept) e.events = owned_.emplace_back(encodeEvents(events));
    }
    entries_[i] = e;
    dirty_ = true;
    return items;
}

std::vector<ItemIndex::Found> ItemIndex::occurrences(std::size_t i, std::time_t from,
                                                     std::time_t to, std::size_t room, bool& full) {
    const Entry* e = current(i);
    if (e && e->kind == Entry::Unreadable) return {};
    // A kept list holds every occurrence, so it answers as the item would
    // while no bound can cut an event short; near the query's bound the item
    // itself is read.
    if (e && e->kind == Entry::Kept && e->from <= from && to <= e->to) {
        std::vector<Found> out;
        std::size_t taken = 0;
        bool ok = walkEvents(e->events, [&](std::string_view uid, std::string_view occurrences) {
            if (room - taken < kMaxOccurrencesPerSeries) return false;
            std::optional<std::vector<Occurrence>> kept = decode(occurrences, from, to);
            if (!kept) return false;
            taken += kept->size();
            out.push_back({std::string(uid), std::move(*kept)});
            return true;
        });
        if (ok) return out;
    }
    std::vector<Item> items =
        e && e->kind == Entry::Live ? eventsOfFile(file(i)) : refresh(i, from, to);
    return gather(items, from, to, room, full);
}

std::optional<Item> ItemIndex::itemWithUid(std::size_t i, const std::string& uid) {
    const Entry* e = current(i);
    if (e && e->kind == Entry::Unreadable) return std::nullopt;
    if (e && e->kind == Entry::Kept) {
        bool named = false;
        bool ok = walkEvents(e->events, [&](std::string_view id, std::string_view) {
            named = named || id == uid;
            return true;
        });
        if (ok && !named) return std::nullopt;
    }
    std::time_t now = std::time(nullptr);
    for (Item& item : e ? eventsOfFile(file(i)) : refresh(i, now, now))
        if (item.uid == uid) return std::move(item);
    return std::nullopt;
}

std::vector<std::string> ItemIndex::namesHolding(const fs::path& cacheDir,
                                                 const fs::path& collection, std::string_view uid) {
    std::vector<std::string> names;
    if (cacheDir.empty()) return names;
    auto bytes = readIndexFile(fileFor(cacheDir, collection));
    if (!bytes || bytes->second < 8) return names;
    Reader r(std::string_view(bytes->first.get(), bytes->second - 8));
    r.text(); // whose index it is matters not: each name is confirmed by reading it
    Stamp listed{};
    std::int64_t count = 0;
    std::string_view name;
    Entry e;
    if (!readListing(r, listed, count)) return names;
    while (!r.done() && readEntry(r, name, e)) {
        if (e.kind != Entry::Kept || !isItemName(name)) continue;
        walkEvents(e.events, [&](std::string_view id, std::string_view) {
            if (id != uid) return true;
            names.emplace_back(name);
            return false;
        });
    }
    return names;
}

void ItemIndex::save() {
    if (cacheDir_.empty() || !dirty_) return;
    // A new file renamed into place: a reader sees the old index or the new
    // one, never half of one, and two runs writing at once cannot mix.
    if (!makeDirectories(file_.parent_path())) return;
    std::string temporary = file_.parent_path() / hiddenName(file_.filename(), ".tmp-XXXXXX");
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;
    Writer w;
    Checksum sum;
    bool ok = true;
    // Written in slices: the index of a big collection is megabytes.
    auto flush = [&](bool all) {
        std::size_t n = sum.blocks(w.out);
        if (all) {
            std::uint64_t total = sum.finish(std::string_view(w.out).substr(n));
            w.out.append(reinterpret_cast<const char*>(&total), sizeof total);
            n = w.out.size();
        }
        ok = ok && writeAll(fd, std::string_view(w.out).substr(0, n));
        w.out.erase(0, n);
    };
    w.text(identity_);
    for (std::int64_t v : listing_)
        w.number(v);
    // A listing worth keeping names every item, recorded or not.
    bool whole = listing_ != Stamp{};
    w.number(static_cast<std::int64_t>(whole ? names_.size()
                                             : static_cast<std::size_t>(std::count_if(
                                                   entries_.begin(), entries_.end(),
                                                   [](const auto& e) { return e.has_value(); }))));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry e = entries_[i].value_or(Entry{{}, Entry::Unrecorded, {}, 0, 0});
        if (e.kind == Entry::Unrecorded && !whole) continue;
        w.text(std::string_view(names_[i].data(), names_[i].size() + 1));
        for (std::int64_t v : e.stamp)
            w.number(v);
        w.byte(e.kind);
        w.text(e.events);
        w.number(e.from);
        w.number(e.to);
        if (w.out.size() >= 1 << 20) flush(false);
    }
    flush(true);
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), file_.c_str()) != 0) ::unlink(temporary.c_str());
    dirty_ = false;
}

} // namespace halvo::calendar::vdir
