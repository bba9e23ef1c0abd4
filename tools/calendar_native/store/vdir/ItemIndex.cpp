#include "store/vdir/ItemIndex.h"

#include "store/vdir/Bounds.h"
#include "store/vdir/CacheFile.h"
#include "store/vdir/Checksum.h"
#include "store/vdir/Files.h"
#include "store/vdir/IndexIdentity.h"
#include "store/vdir/ItemStamps.h"
#include "store/vdir/ReplacingFile.h"
#include "store/vdir/VdirCalendar.h"

#include <algorithm>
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
    identity_ = indexIdentity(collection_.string());
    // Anything that is not exactly a whole index of this collection, written
    // by this build in this zone, is thrown away and built again.
    if (!load(identity_)) {
        list(file::directoryStampOf(dir_));
        entries_.assign(names_.size(), std::nullopt);
        loaded_.reset();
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
    listed_ = itemNames(collection_);
    names_.assign(listed_.begin(), listed_.end());
    // The listing is worth keeping only if nothing changed while it was read
    // and no change can still come within the same tick of the clock.
    std::optional<file::FileStamp> after = file::directoryStampOf(dir_);
    listing_ = before && before == after && before->settled() ? *before : file::FileStamp{};
}

bool ItemIndex::load(std::string_view identity) {
    std::optional<CacheFile> cached = readCacheFile(file_, kMaxIndexSize);
    if (!cached) return false;
    loaded_ = cached->bytes;
    std::optional<std::string_view> body = bodyOf(cached->view(), true);
    if (!body) return false;

    IndexReader r(*body);
    IndexHeader header;
    // Every entry takes more than 64 bytes: a count beyond that is no count.
    if (!getHeader(r, header) || header.identity != identity || header.count < 0 ||
        static_cast<std::uint64_t>(header.count) > body->size() / 64)
        return false;
    // While the collection's directory is as it was when the recorded listing
    // was read, no name in it came or went: the listing is the index's own.
    std::optional<file::FileStamp> now = file::directoryStampOf(dir_);
    bool trusted = !header.listing.none() && now == header.listing;
    if (trusted) {
        listing_ = header.listing;
        names_.reserve(static_cast<std::size_t>(header.count));
        entries_.reserve(static_cast<std::size_t>(header.count));
    } else {
        list(now);
        entries_.resize(names_.size());
    }

    // Entries are written in the order of the names, which the listing sorts.
    std::size_t kept = 0, stored = 0, next = 0;
    while (!r.done()) {
        std::string_view name;
        IndexEntry e;
        if (!getEntry(r, name, e)) return false;
        if (trusted) {
            if (!isItemName(name) || (!names_.empty() && name <= names_.back())) return false;
            names_.emplace_back(name);
            entries_.emplace_back();
            if (e.kind != IndexEntry::Unrecorded) entries_.back() = e;
            continue;
        }
        if (e.kind == IndexEntry::Unrecorded) continue;
        ++stored;
        while (next < names_.size() && names_[next] < name)
            ++next;
        if (next == names_.size() || names_[next] != name) continue;
        entries_[next++] = e;
        ++kept;
    }
    // Entries of files that are gone are dropped at the next save, and a
    // listing worth keeping is kept.
    dirty_ = kept != stored || listing_ != header.listing;
    return true;
}

void ItemIndex::takeStamps() {
    std::vector<const file::FileStamp*> expected(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]) expected[i] = &entries_[i]->stamp;
    unchanged_ = unchangedOf(dir_, names_, expected);
}

const IndexEntry* ItemIndex::current(std::size_t i) const {
    const std::optional<IndexEntry>& e = entries_[i];
    return e && unchanged_[i] ? &*e : nullptr;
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
        events.emplace_back(event.uid, putOccurrences(kept));
    }
    r.bytes = putEvents(events);
    return r;
}

std::vector<ItemEvent> ItemIndex::record(std::size_t i, Reading r) {
    // Whether the file is still as it was then is not known: the new entry is not current.
    if (i < unchanged_.size()) unchanged_[i] = 0;
    if (!r.entry) {
        if (entries_[i]) dirty_ = true;
        entries_[i].reset();
        return std::move(r.events);
    }
    if (r.entry->kind == IndexEntry::Kept)
        r.entry->events = owned_.emplace_back(std::move(r.bytes));
    entries_[i] = r.entry;
    dirty_ = true;
    return std::move(r.events);
}

std::vector<ItemEvent> ItemIndex::refresh(std::size_t i, std::time_t from, std::time_t to) {
    return record(i, read(i, from, to));
}

std::optional<std::vector<ItemIndex::Found>> ItemIndex::kept(const IndexEntry& e, std::time_t from,
                                                             std::time_t to,
                                                             OccurrenceBudget& budget) const {
    std::vector<Found> out;
    OccurrenceBudget left = budget;
    bool ok = getEvents(e.events, [&](std::string_view uid, std::string_view occurrences) {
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
    const IndexEntry* e = current(i);
    if (e && e->kind == IndexEntry::Unreadable) return {};
    if (e && e->kind == IndexEntry::Live) return gather(eventsOfFile(file(i)), from, to, budget);
    // A kept list holds every occurrence, so it answers as the item would
    // while no bound can cut an event short; near the query's bound the item
    // itself is read.
    bool covers = e && e->kind == IndexEntry::Kept && e->from <= from && to <= e->to;
    if (covers)
        if (std::optional<std::vector<Found>> out = kept(*e, from, to, budget)) return *out;
    return gather(refresh(i, from, to), from, to, budget);
}

std::optional<ItemEvent> ItemIndex::eventWithUid(std::size_t i, const std::string& uid) {
    const IndexEntry* e = current(i);
    if (e && e->kind == IndexEntry::Unreadable) return std::nullopt;
    if (e && e->kind == IndexEntry::Kept) {
        bool named = false;
        bool ok = getEvents(e->events, [&](std::string_view id, std::string_view) {
            named = named || id == uid;
            return true;
        });
        if (ok && !named) return std::nullopt;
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
    std::optional<CacheFile> cached = readCacheFile(fileFor(cacheDir, collection), kMaxIndexSize);
    std::optional<std::string_view> body = cached ? bodyOf(cached->view(), false) : std::nullopt;
    if (!body) return names;
    // Whose index it is matters not: each name is confirmed by reading it.
    IndexReader r(*body);
    IndexHeader header;
    std::string_view name;
    IndexEntry e;
    if (!getHeader(r, header)) return names;
    while (!r.done() && getEntry(r, name, e)) {
        if (e.kind != IndexEntry::Kept || !isItemName(name)) continue;
        getEvents(e.events, [&](std::string_view id, std::string_view) {
            if (id != uid) return true;
            names.emplace_back(name);
            return false;
        });
    }
    return names;
}

void ItemIndex::save() {
    if (cacheDir_.empty() || !dirty_) return;
    dirty_ = false;
    // A run killed while writing its index left its temporary behind; it
    // would stay for good, since nothing else looks in here.
    file::removeStaleTemporaries(file_.parent_path(), std::chrono::seconds(60));
    ReplacingFile out(file_);
    if (!out) return;
    IndexWriter w;
    // A listing worth keeping names every item, recorded or not.
    bool whole = !listing_.none();
    std::size_t count =
        whole ? names_.size()
              : static_cast<std::size_t>(std::count_if(
                    entries_.begin(), entries_.end(), [](const auto& e) { return e.has_value(); }));
    putHeader(w, {identity_, listing_, static_cast<std::int64_t>(count)});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const IndexEntry e = entries_[i].value_or(IndexEntry{{}, IndexEntry::Unrecorded, {}, 0, 0});
        if (e.kind == IndexEntry::Unrecorded && !whole) continue;
        putEntry(w, names_[i], e);
        // Written in slices: the index of a big collection is megabytes.
        if (w.size() >= 1 << 20) out.write(w.takeReady(false));
    }
    out.write(w.takeReady(true));
    out.place();
}

} // namespace halvo::calendar::vdir
