// What a collection's items hold for the range query and the lookup by
// identifier, kept between runs in a cache file so that unchanged items are not
// read and parsed again. The vdir stays the only source of truth: an entry
// serves only while its file's size, times and inode are what they were when it
// was read, and anything in doubt (a damaged cache file, another build of the
// tool, another local zone or zone data) means reading the items themselves.
#pragma once

#include "store/vdir/Item.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::calendar::vdir {

class ItemIndex {
public:
    struct Found {
        std::string uid;
        std::vector<Occurrence> occurrences;
    };

    // The index of the items of `collection`, kept under `cacheDir`; with an
    // empty `cacheDir` nothing is kept and every item is read. The item files
    // are those a listing of the collection names; while the collection's
    // directory is unchanged since a listing long enough ago, the index's own.
    ItemIndex(std::filesystem::path cacheDir, std::filesystem::path collection);
    ~ItemIndex();
    ItemIndex(const ItemIndex&) = delete;
    ItemIndex& operator=(const ItemIndex&) = delete;

    std::size_t size() const { return names_.size(); }
    std::string file(std::size_t i) const {
        std::string path = collection_.native();
        return path.append(1, '/').append(names_[i]);
    }

    // The events of file(i) in file order, each with what Item::occurrences
    // gives for [from, to) with at most kMaxOccurrencesPerSeries of its own and
    // `room` among them all; nothing when the item cannot be read. `full` tells
    // that room ran out before an event.
    std::vector<Found> occurrences(std::size_t i, std::time_t from, std::time_t to,
                                   std::size_t room, bool& full);

    // The event of file(i) whose UID is `uid`, read now.
    std::optional<Item> itemWithUid(std::size_t i, const std::string& uid);

    // The names of the items that the saved index of `collection` last saw
    // holding an event with this UID, bytewise. Hints only, read without the
    // checks that loading makes: the caller confirms each by reading the item.
    static std::vector<std::string> namesHolding(const std::filesystem::path& cacheDir,
                                                 const std::filesystem::path& collection,
                                                 std::string_view uid);

    // Writes the index back when anything in it changed. A cache that cannot be
    // written is no error: the next run reads the items again.
    void save();

    // Where the index of `collection` is kept under `cacheDir`.
    static std::filesystem::path fileFor(const std::filesystem::path& cacheDir,
                                         const std::filesystem::path& collection);

private:
    // One item file as it was read; the texts point into loaded_ or owned_.
    struct Entry {
        // Unreadable: skipped. Kept: every occurrence of [from, to) of every
        // event is recorded. Live: a series with too many occurrences to keep,
        // or one a bound cut short; the item is read each time. Unrecorded:
        // only the name is known (a listing keeps every name).
        enum Kind : std::uint8_t { Unreadable, Kept, Live, Unrecorded };
        std::array<std::int64_t, 7> stamp{};
        Kind kind = Unreadable;
        std::string_view events; // encoded: per event its UID and occurrences
        std::int64_t from = 0, to = 0;
    };

    bool load(std::string_view identity);
    // Lists the collection; `before` is the directory's stamp taken first.
    void list(const std::optional<std::array<std::int64_t, 7>>& before);
    // Takes the stamp of every file that has an entry.
    void takeStamps();
    // The entry of file(i) if it still describes the file.
    const Entry* current(std::size_t i) const;
    // Reads file(i) and records what it holds for the range [from, to) and
    // the years around the present.
    std::vector<Item> refresh(std::size_t i, std::time_t from, std::time_t to);

    std::filesystem::path cacheDir_, collection_, file_;
    std::string identity_;
    // The item files' names, each followed by a zero: in listed_, or in the
    // cache file's bytes when the listing is the index's own.
    std::vector<std::string_view> names_;
    std::vector<std::string> listed_;
    int dir_ = -1;                              // the collection, opened for stamps
    std::vector<std::optional<Entry>> entries_; // by position in names_
    std::vector<std::optional<std::array<std::int64_t, 7>>> stamps_; // as the files are now
    std::array<std::int64_t, 7> listing_{}; // the directory's when listed; zeros: not worth keeping
    std::shared_ptr<const char> loaded_;    // the cache file's bytes; entries point into it
    std::deque<std::string> owned_;         // bytes of entries made in this run
    bool dirty_ = false;
};

} // namespace halvo::calendar::vdir
