#include "store/vdir/ItemIndex.h"

#include "store/vdir/Bounds.h"
#include "store/vdir/CacheFile.h"
#include "store/vdir/Checksum.h"
#include "store/vdir/Files.h"
#include "store/vdir/IndexIdentity.h"
#include "store/vdir/ItemStamps.h"
#include "store/vdir/ReplacingFile.h"
#include "store/vdir/Time.h"
#include "store/vdir/VdirCalendar.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// The years around the present that an entry covers besides the range that
// was asked for, and how many occurrences it may hold: a series with more is
// read each time instead.
constexpr std::time_t kPastCovered = 62 * 86400, kFutureCovered = 183 * 86400;
constexpr std::size_t kMaxKept = 1500;
// How much of the records a read takes at once.
constexpr std::size_t kWindow = 64 * 1024;

std::vector<ItemEvent> eventsOfFile(const fs::path& file) {
    std::optional<std::string> text = readFile(file);
    return text ? readItemEvents(*text) : std::vector<ItemEvent>{};
}

// The events' occurrences as the store gathers them: in file order, as many
// as `budget` gives.
std::vector<ItemIndex::Found> gather(const std::vector<ItemEvent>& itemEvents, std::time_t from,
                                     std::time_t to, OccurrenceBudget& budget) {
    std::vector<ItemIndex::Found> out;
    for (const ItemEvent& event : itemEvents) {
        if (budget.room() == 0) {
            budget.turnAway();
            break;
        }
        std::vector<Occurrence> list = event.occurrences(from, to, budget);
        if (!list.empty()) out.push_back({event.uid, std::move(list)});
    }
    return out;
}

} // namespace

fs::path ItemIndex::fileFor(const fs::path& cacheDir, const fs::path& collection) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.index",
                  static_cast<unsigned long long>(checksum(collection.string())));
    return cacheDir / "index" / name;
}

ItemIndex::ItemIndex(fs::path cacheDir, fs::path collection)
    : cacheDir_(std::move(cacheDir)), collection_(std::move(collection)), window_(kWindow) {
    if (cacheDir_.empty()) {
        list(std::nullopt);
        slots_.resize(names_.size());
        return;
    }
    // Stamps are taken relative to the collection: no walk of the whole path per item.
    dir_ = ::open(collection_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    file_ = fileFor(cacheDir_, collection_);
    identity_ = indexIdentity(collection_.string());
    // Anything that is not exactly a whole index of this collection, written
    // by this build in this zone, is thrown away and built again.
    if (!load(identity_)) {
        list(file::directoryStampOf(dir_));
        slots_.assign(names_.size(), 0);
        loaded_.reset();
        table_ = {};
        dirty_ = true;
    }
    takeStamps();
}

ItemIndex::~ItemIndex() {
    try {
        save();
    } catch (const std::exception&) {
        // Only speed is lost: the next run reads the items again.
    }
    if (dir_ >= 0) ::close(dir_);
}

std::string ItemIndex::file(std::size_t i) const {
    std::string path = collection_.native();
    return path.append(1, '/').append(names_[i]);
}

std::string ItemIndex::ItemFile::path() const {
    return index_->file(i_);
}

std::vector<ItemIndex::Found> ItemIndex::ItemFile::occurrences(std::time_t from, std::time_t to,
                                                               OccurrenceBudget& budget) {
    return index_->occurrences(i_, from, to, budget);
}

std::optional<ItemEvent> ItemIndex::ItemFile::eventWithUid(const std::string& uid) {
    return index_->eventWithUid(i_, uid);
}

void ItemIndex::list(const std::optional<file::FileStamp>& before) {
    // One buffer for all names: a string each would be megabytes more.
    std::vector<std::string> names = itemNames(collection_);
    std::size_t total = 0;
    for (const std::string& n : names)
        total += n.size() + 1;
    listed_.clear();
    listed_.reserve(total);
    for (const std::string& n : names)
        listed_.append(n).push_back('\0');
    names_.clear();
    names_.reserve(names.size());
    for (std::size_t at = 0; at < listed_.size(); at += names_.back().size() + 1)
        names_.emplace_back(listed_.data() + at);
    if (dir_ < 0) return;
    // The listing is worth keeping only if nothing changed while it was read
    // and no change can still come within the same tick of the clock.
    std::optional<file::FileStamp> after = file::directoryStampOf(dir_);
    listing_ = before && before == after && before->settled() ? *before : file::FileStamp{};
}

namespace {

// Where the parts of the index file `cached` lie.
std::optional<IndexPlaces> placesIn(const CacheFile& cached) {
    std::string tail;
    if (cached.size < kTrailerSize ||
        !cached.partInto(tail, cached.size - kTrailerSize, kTrailerSize))
        return std::nullopt;
    return placesOf(tail, cached.size);
}

// The table of the index file `cached`, checked (its checksum taken off), and
// where it begins: after the records.
std::optional<std::pair<CacheBytes, std::uint64_t>> tableIn(const CacheFile& cached) {
    std::optional<IndexPlaces> places = placesIn(cached);
    std::optional<CacheBytes> table =
        places ? cached.part(places->table, places->tableSize) : std::nullopt;
    if (!table || !bodyOf(table->view(), true)) return std::nullopt;
    table->size -= sizeof(std::uint64_t);
    return std::pair{std::move(*table), places->table};
}

} // namespace

bool ItemIndex::load(std::string_view identity) {
    loaded_ = openCacheFile(file_, kMaxIndexSize);
    if (!loaded_) return false;
    auto table = tableIn(*loaded_);
    if (!table) return false;
    table_ = std::move(table->first);
    std::string_view body = table_.view();

    IndexReader r(body);
    IndexHeader header;
    // Every entry takes more than 64 bytes: a count beyond that is no count.
    if (!getHeader(r, header) || header.identity != identity || header.count < 0 ||
        static_cast<std::uint64_t>(header.count) > body.size() / 64 ||
        static_cast<std::uint64_t>(header.records) != table->second)
        return false;
    records_ = header.records;
    // While the collection's directory is as it was when the recorded listing
    // was read, no name in it came or went: the listing is the index's own.
    std::optional<file::FileStamp> now = file::directoryStampOf(dir_);
    bool trusted = !header.listing.none() && now == header.listing;
    if (trusted) {
        listing_ = header.listing;
        names_.reserve(static_cast<std::size_t>(header.count));
        slots_.reserve(static_cast<std::size_t>(header.count));
    } else {
        list(now);
        slots_.assign(names_.size(), 0);
    }

    // Entries are written in the order of the names, which the listing sorts.
    std::size_t kept = 0, stored = 0, next = 0;
    while (!r.done()) {
        auto slot = static_cast<std::uint32_t>(body.size() - r.left() + 1);
        std::string_view name;
        IndexEntry e;
        if (!getEntry(r, name, e, records_)) return false;
        if (trusted) {
            if (!isItemName(name) || (!names_.empty() && name <= names_.back())) return false;
            names_.emplace_back(name);
            slots_.push_back(e.kind != IndexEntry::Unrecorded ? slot : 0);
            continue;
        }
        if (e.kind == IndexEntry::Unrecorded) continue;
        ++stored;
        while (next < names_.size() && names_[next] < name)
            ++next;
        if (next == names_.size() || names_[next] != name) continue;
        slots_[next++] = slot;
        ++kept;
    }
    // Entries of files that are gone are dropped at the next save, and a
    // listing worth keeping is kept.
    dirty_ = kept != stored || listing_ != header.listing;
    return true;
}

std::optional<IndexEntry> ItemIndex::entry(std::size_t i) const {
    std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    if (slot & kFresh) return fresh_[slot & ~kFresh];
    return entryAt(table_.view(), slot - 1);
}

std::optional<file::FileStamp> ItemIndex::stamp(std::size_t i) const {
    std::uint32_t slot = slots_[i];
    if (slot == 0 || (slot & kFresh)) return std::nullopt;
    return stampAt(table_.view(), slot - 1);
}

void ItemIndex::takeStamps() {
    unchanged_ = unchangedOf(dir_, names_, [this](std::size_t i) { return stamp(i); });
}

std::optional<IndexEntry> ItemIndex::current(std::size_t i) const {
    return slots_[i] && unchanged_[i] ? entry(i) : std::nullopt;
}

std::optional<std::string_view> ItemIndex::recordOf(const IndexEntry& e) {
    std::optional<std::string_view> record =
        window_.read(*loaded_, static_cast<std::uint64_t>(e.at), static_cast<std::size_t>(e.size),
                     static_cast<std::uint64_t>(records_));
    if (!record || checksum(*record) != e.sum) return std::nullopt;
    return record;
}

ItemIndex::Reading ItemIndex::read(std::size_t i, std::time_t from, std::time_t to) const {
    Reading r;
    fs::path path = file(i);
    if (cacheDir_.empty()) {
        r.events = eventsOfFile(path);
        return r;
    }
    std::optional<file::FileStamp> before = file::stampOf(names_[i].data(), dir_);
    std::optional<std::string> text = readFile(path);
    if (text) r.events = readItemEvents(*text);

    // Recorded only when the bytes read are the ones the stamp describes.
    std::optional<file::FileStamp> after = file::stampOf(names_[i].data(), dir_);
    if (!text || !before || before != after || !before->settled()) return r;
    IndexEntry& e = r.entry.emplace();
    e.stamp = *before;
    if (r.events.empty()) return r;
    e.kind = IndexEntry::Kept;
    // Single events keep their one occurrence (or none), whatever the range.
    e.from = std::numeric_limits<std::int64_t>::min();
    e.to = std::numeric_limits<std::int64_t>::max();
    std::time_t now = std::time(nullptr);
    for (const ItemEvent& event : r.events) {
        if (!event.recurring()) continue;
        e.from = std::min(from, now - kPastCovered);
        e.to = std::max(to, now + kFutureCovered);
    }
    std::vector<std::pair<std::string, std::string>> events;
    for (const ItemEvent& event : r.events) {
        std::vector<Occurrence> kept;
        // With the store's own bound: an answer it cuts short is not kept.
        OccurrenceBudget series(kMaxOccurrencesPerSeries);
        if (!event.recurring()) {
            if (std::optional<Occurrence> only = event.firstOccurrence())
                kept.push_back(std::move(*only));
        } else {
            kept = event.occurrences(static_cast<std::time_t>(e.from),
                                     static_cast<std::time_t>(e.to), series);
        }
        if (!series.whole() || kept.size() > kMaxKept) {
            e.kind = IndexEntry::Live;
            return r;
        }
        for (const Occurrence& o : kept) {
            e.first = std::min<std::int64_t>(e.first, secondsOf(*o.fields.start));
            e.last = std::max<std::int64_t>(e.last, secondsOf(*o.fields.end));
        }
        events.emplace_back(event.uid, putOccurrences(kept));
    }
    r.bytes = putEvents(events);
    return r;
}

std::optional<std::int64_t> ItemIndex::keep(std::string_view record) {
    if (!out_) {
        // A run killed while writing its index left its temporary behind; it
        // would stay for good, since nothing else looks in here.
        file::removeStaleTemporaries(file_.parent_path(), std::chrono::seconds(60));
        out_.emplace(file_);
    }
    if (!*out_) return std::nullopt;
    std::int64_t at = written_;
    written_ += static_cast<std::int64_t>(record.size());
    // Written out as they are made: the records of a big collection are megabytes.
    pending_.append(record);
    if (pending_.size() >= kIndexSlice) flushKept();
    return at;
}

bool ItemIndex::flushKept() {
    if (!out_ || !*out_) return false;
    out_->write(pending_);
    pending_.clear();
    return true;
}

void ItemIndex::noteUids(std::string_view record, std::size_t i, std::uint32_t place) {
    // About one per item: reserved whole, the pages never used cost nothing.
    if (uids_.empty()) uids_.reserve(names_.size());
    std::size_t first = uids_.size();
    std::int64_t whose = static_cast<std::int64_t>(i) << 32 | place;
    getEvents(record, [&](std::string_view uid, std::string_view) {
        std::pair<std::uint64_t, std::int64_t> key{uidKey(uid), whose};
        // A series and the occurrences moved apart share their UID.
        if (std::find(uids_.begin() + static_cast<std::ptrdiff_t>(first), uids_.end(), key) ==
            uids_.end())
            uids_.push_back(key);
        return true;
    });
}

std::vector<ItemEvent> ItemIndex::record(std::size_t i, Reading r) {
    // Whether the file is still as it was then is not known: the new entry is not current.
    if (i < unchanged_.size()) unchanged_[i] = 0;
    if (slots_[i]) dirty_ = true;
    slots_[i] = 0;
    if (!r.entry) return std::move(r.events);
    if (r.entry->kind == IndexEntry::Kept) {
        std::optional<std::int64_t> at = keep(r.bytes);
        if (!at) return std::move(r.events);
        r.entry->at = *at;
        r.entry->size = static_cast<std::int64_t>(r.bytes.size());
        r.entry->sum = checksum(r.bytes);
        noteUids(r.bytes, i, static_cast<std::uint32_t>(fresh_.size()));
    }
    if (fresh_.empty()) fresh_.reserve(names_.size());
    slots_[i] = kFresh | static_cast<std::uint32_t>(fresh_.size());
    fresh_.push_back(*r.entry);
    dirty_ = true;
    return std::move(r.events);
}

std::vector<ItemEvent> ItemIndex::refresh(std::size_t i, std::time_t from, std::time_t to) {
    return record(i, read(i, from, to));
}

std::optional<std::vector<ItemIndex::Found>> ItemIndex::kept(std::string_view record,
                                                             std::time_t from, std::time_t to,
                                                             OccurrenceBudget& budget) const {
    std::vector<Found> out;
    OccurrenceBudget left = budget;
    bool ok = getEvents(record, [&](std::string_view uid, std::string_view occurrences) {
        if (!left.fitsASeries()) return false;
        std::optional<std::vector<Occurrence>> kept = getOccurrences(occurrences, from, to);
        if (!kept) return false;
        left.take(kept->size(), false);
        if (!kept->empty()) out.push_back({std::string(uid), std::move(*kept)});
        return true;
    });
    if (!ok) return std::nullopt;
    budget = left;
    return out;
}

std::vector<ItemIndex::Found> ItemIndex::occurrences(std::size_t i, std::time_t from,
                                                     std::time_t to, OccurrenceBudget& budget) {
    std::optional<IndexEntry> e = current(i);
    if (e && e->kind == IndexEntry::Unreadable) return {};
    if (e && e->kind == IndexEntry::Live) return gather(eventsOfFile(file(i)), from, to, budget);
    // A kept list holds every occurrence, so it answers as the item would
    // while no bound can cut an event short; near the query's bound the item
    // itself is read.
    bool covers = e && e->kind == IndexEntry::Kept && e->from <= from && to <= e->to;
    if (covers) {
        // The table tells which records hold nothing of the range: most are never read.
        if (budget.fitsASeries() && !e->mayMeet(from, to)) return {};
        if (std::optional<std::string_view> record = recordOf(*e))
            if (std::optional<std::vector<Found>> out = kept(*record, from, to, budget))
                return *out;
    }
    return gather(refresh(i, from, to), from, to, budget);
}

std::optional<ItemEvent> ItemIndex::eventWithUid(std::size_t i, const std::string& uid) {
    std::optional<IndexEntry> e = current(i);
    if (e && e->kind == IndexEntry::Unreadable) return std::nullopt;
    if (e && e->kind == IndexEntry::Kept) {
        std::optional<std::string_view> record = recordOf(*e);
        bool named = false;
        bool ok = record && getEvents(*record, [&](std::string_view id, std::string_view) {
                      named = named || id == uid;
                      return true;
                  });
        if (ok && !named) return std::nullopt;
        // A damaged record is made again.
        if (!ok) e.reset();
    }
    std::time_t now = std::time(nullptr);
    for (ItemEvent& event : e ? eventsOfFile(file(i)) : refresh(i, now, now))
        if (event.uid == uid) return std::move(event);
    return std::nullopt;
}

std::vector<std::string> ItemIndex::namesHolding(const fs::path& cacheDir,
                                                 const fs::path& collection, std::string_view uid) {
    std::vector<std::string> names;
    if (cacheDir.empty()) return names;
    std::optional<CacheFile> cached = openCacheFile(fileFor(cacheDir, collection), kMaxIndexSize);
    std::optional<IndexPlaces> places = cached ? placesIn(*cached) : std::nullopt;
    std::string lookup, name;
    if (!places || !cached->partInto(lookup, places->lookup, places->lookupSize)) return names;
    // Whose index it is matters not: each name is confirmed by reading it.
    for (std::int64_t at : namesAtOf(lookup, uidKey(uid))) {
        // A name and its length, no longer than a file name may be.
        auto from = static_cast<std::uint64_t>(at);
        if (at < 0 || from >= places->lookup ||
            !cached->partInto(name, from,
                              std::min<std::uint64_t>(8 + NAME_MAX + 1, places->lookup - from)))
            continue;
        IndexReader r(name);
        std::string_view found = r.zeroEndedText();
        if (r.ok && isItemName(found)) names.emplace_back(found);
    }
    return names;
}

void ItemIndex::save() {
    if (cacheDir_.empty() || !dirty_) return;
    dirty_ = false;
    // The records of loaded entries are copied from the file they were read
    // from, in the order they lie there, each checked first: one that is not
    // what the table says goes with its entry.
    std::vector<std::pair<std::int64_t, std::uint32_t>> copied;
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i] && !(slots_[i] & kFresh)) {
            IndexEntry e = entryAt(table_.view(), slots_[i] - 1);
            if (e.kind == IndexEntry::Kept) copied.emplace_back(e.at, i);
        }
    std::sort(copied.begin(), copied.end());
    // Where each copied record lies in the new file, by item.
    std::vector<std::int64_t> movedTo(copied.empty() ? 0 : slots_.size(), -1);
    for (auto [was, i] : copied) {
        std::optional<std::string_view> record = recordOf(entryAt(table_.view(), slots_[i] - 1));
        std::optional<std::int64_t> at = record ? keep(*record) : std::nullopt;
        if (!at) {
            slots_[i] = 0;
            continue;
        }
        movedTo[i] = *at;
        noteUids(*record, i, kCopied);
    }
    if (!out_) keep({});
    if (!flushKept()) return;

    // Only the UIDs of records in the table now (an item recorded again in
    // this run holds only those of its last record), in the items' order.
    std::erase_if(uids_, [&](const std::pair<std::uint64_t, std::int64_t>& u) {
        auto i = static_cast<std::size_t>(u.second >> 32);
        auto place = static_cast<std::uint32_t>(u.second);
        return place == kCopied ? slots_[i] == 0 : slots_[i] != (kFresh | place);
    });
    std::sort(uids_.begin(), uids_.end(),
              [](const auto& a, const auto& b) { return a.second >> 32 < b.second >> 32; });
    auto named = uids_.begin();

    IndexWriter w;
    std::int64_t tableAt = written_, table = 0;
    // A listing worth keeping names every item, recorded or not.
    bool whole = !listing_.none();
    std::size_t count = whole ? names_.size()
                              : static_cast<std::size_t>(std::count_if(
                                    slots_.begin(), slots_.end(), [](auto s) { return s != 0; }));
    putHeader(w, {identity_, listing_, static_cast<std::int64_t>(count), written_});
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        IndexEntry e;
        e.kind = IndexEntry::Unrecorded;
        if (slots_[i] & kFresh) {
            e = fresh_[slots_[i] & ~kFresh];
        } else if (slots_[i]) {
            e = entryAt(table_.view(), slots_[i] - 1);
            if (e.kind == IndexEntry::Kept) e.at = movedTo[i];
        }
        if (e.kind == IndexEntry::Unrecorded && !whole) continue;
        // The lookup leads to where the name lies; the UIDs of an item not
        // written lead nowhere.
        for (; named != uids_.end() && static_cast<std::size_t>(named->second >> 32) <= i; ++named)
            named->second = static_cast<std::size_t>(named->second >> 32) == i
                                ? tableAt + table + static_cast<std::int64_t>(w.size())
                                : -1;
        putEntry(w, names_[i], e);
        // Written in slices: the table of a big collection is megabytes.
        if (w.size() >= kIndexSlice) {
            std::string slice = w.takeReady(false);
            table += static_cast<std::int64_t>(slice.size());
            out_->write(slice);
        }
    }
    std::string last = w.takeReady(true);
    table += static_cast<std::int64_t>(last.size());
    out_->write(last);
    uids_.erase(named, uids_.end());
    std::erase_if(uids_, [](const auto& u) { return u.second < 0; });
    putLookup(std::exchange(uids_, {}), [&](std::string_view slice) { out_->write(slice); });
    out_->write(trailer(tableAt, tableAt + table));
    out_->place();
}

} // namespace halvo::calendar::vdir
