// What a collection's items hold for the range query and the lookup by
// identifier, kept between runs in a cache file so that unchanged items are not
// read and parsed again. The vdir stays the only source of truth: an entry
// serves only while its file's size, times and inode are what they were when it
// was read, and anything in doubt (a damaged cache file, another build of the
// tool, another local zone or zone data) means reading the items themselves.
#pragma once

#include "file/FileStamp.h"
#include "store/vdir/CacheFile.h"
#include "store/vdir/IndexCodec.h"
#include "store/vdir/ItemEvent.h"
#include "store/vdir/OccurrenceBudget.h"
#include "store/vdir/ReplacingFile.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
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
    // Writes the index back when anything in it changed. A cache that cannot be
    // written is no error: the next run reads the items again.
    ~ItemIndex();
    ItemIndex(const ItemIndex&) = delete;
    ItemIndex& operator=(const ItemIndex&) = delete;

    // One item file of the collection.
    class ItemFile {
    public:
        std::string path() const;
        // The events of the file in file order, each with what
        // ItemEvent::occurrences gives for [from, to) from `budget`, those that
        // give none left out; nothing when the item cannot be read.
        std::vector<Found> occurrences(std::time_t from, std::time_t to, OccurrenceBudget& budget);
        // The event of the file whose UID is `uid`, read now.
        std::optional<ItemEvent> eventWithUid(const std::string& uid);

    private:
        friend class ItemIndex;
        ItemFile(ItemIndex& index, std::size_t i) : index_(&index), i_(i) {}
        ItemIndex* index_;
        std::size_t i_;
    };

    class iterator {
    public:
        ItemFile operator*() const { return ItemFile(*index_, i_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        friend class ItemIndex;
        iterator(ItemIndex& index, std::size_t i) : index_(&index), i_(i) {}
        ItemIndex* index_;
        std::size_t i_;
    };
    // The item files in the listing's order, bytewise.
    iterator begin() { return iterator(*this, 0); }
    iterator end() { return iterator(*this, names_.size()); }

    // The names of the items that the saved index of `collection` last saw
    // holding an event with this UID, bytewise. Hints only, read without the
    // checks that loading makes: the caller confirms each by reading the item.
    static std::vector<std::string> namesHolding(const std::filesystem::path& cacheDir,
                                                 const std::filesystem::path& collection,
                                                 std::string_view uid);

    // Where the index of `collection` is kept under `cacheDir`.
    static std::filesystem::path fileFor(const std::filesystem::path& cacheDir,
                                         const std::filesystem::path& collection);

private:
    bool load(std::string_view identity);
    // Lists the collection; `before` is the directory's stamp taken first.
    void list(const std::optional<file::FileStamp>& before);
    // Takes the stamp of every file that has an entry.
    void takeStamps();
    std::string file(std::size_t i) const;
    // The entry of file(i), if it has one.
    std::optional<IndexEntry> entry(std::size_t i) const;
    std::optional<file::FileStamp> stamp(std::size_t i) const;
    // The entry of file(i) if it still describes the file.
    std::optional<IndexEntry> current(std::size_t i) const;
    // The record of a loaded entry, read now and checked against the table.
    std::optional<std::string_view> recordOf(const IndexEntry& e);
    // What reading file(i) gave: its events, and what to record of it when
    // the bytes read are those its stamp describes (its record apart, in
    // `bytes`).
    struct Reading {
        std::vector<ItemEvent> events;
        std::optional<IndexEntry> entry;
        std::string bytes;
    };
    // Reads file(i) for the range [from, to) and the years around the
    // present; touches nothing of the index.
    Reading read(std::size_t i, std::time_t from, std::time_t to) const;
    // Records what `r` found and gives its events.
    std::vector<ItemEvent> record(std::size_t i, Reading r);
    // Reads file(i) and records what it holds.
    std::vector<ItemEvent> refresh(std::size_t i, std::time_t from, std::time_t to);
    // The occurrences a kept record holds for [from, to), taken from `budget`;
    // none when they cannot be told from the record.
    std::optional<std::vector<Found>> kept(std::string_view record, std::time_t from,
                                           std::time_t to, OccurrenceBudget& budget) const;
    std::vector<Found> occurrences(std::size_t i, std::time_t from, std::time_t to,
                                   OccurrenceBudget& budget);
    std::optional<ItemEvent> eventWithUid(std::size_t i, const std::string& uid);
    // Writes a record into the index being made; where it lies there.
    std::optional<std::int64_t> keep(std::string_view record);
    bool flushKept();
    // Notes the keys of the UIDs of the record of file(i), whose entry is at
    // `place` in fresh_ (or kCopied: among those the save copies).
    void noteUids(std::string_view record, std::size_t i, std::uint32_t place);
    void save();

    std::filesystem::path cacheDir_, collection_, file_;
    std::string identity_;
    // The item files' names, each followed by a zero: in listed_, or in the
    // table's bytes when the listing is the index's own.
    std::vector<std::string_view> names_;
    std::string listed_;
    int dir_ = -1; // the collection, opened for stamps
    // By position in names_, where its entry is: none (0), in the loaded
    // table (its offset there, plus one) or among those made in this run
    // (kFresh and its position in fresh_).
    static constexpr std::uint32_t kFresh = 0x80000000u;
    std::vector<std::uint32_t> slots_;
    std::vector<IndexEntry> fresh_;
    // The keys of the UIDs each record written holds, with its item and place
    // (item << 32 | place); at the save, where the item's name lies.
    static constexpr std::uint32_t kCopied = 0xffffffffu;
    std::vector<std::pair<std::uint64_t, std::int64_t>> uids_;
    std::vector<char> unchanged_; // whether the file's stamp is still its entry's
    file::FileStamp listing_;     // the directory's when listed; none: not worth keeping
    // The cache file the table was read from, its checked copy, and the
    // bytes of records it holds before the table.
    std::optional<CacheFile> loaded_;
    CacheBytes table_;
    std::int64_t records_ = 0;
    CacheWindow window_; // the loaded file's records are read through it
    // The next index, its records written as they are made.
    std::optional<ReplacingFile> out_;
    std::string pending_;
    std::int64_t written_ = 0;
    bool dirty_ = false;
};

} // namespace halvo::calendar::vdir
