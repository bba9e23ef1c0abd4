// The calendar store's index file, as another program may have left it. The
// input is the index file (first byte 0); or its table after the identity this
// process would write, sealed with a valid checksum, between this process's own
// records and lookup by UID (1); or this process's own index with the input
// written over it at an offset, in any part, the table sealed again (2). In the first two a run
// never answers differently from a run without an index: an entry serves only
// for a file whose stamp it holds, and no input can know the stamps of this
// process's files. The third may name them, so it may change answers, as a
// cache would; it must not crash a run.
//
// FUZZ_WRITE_SEEDS=<dir> writes seeds of the first two kinds there and exits.
#include "file/FileStamp.h"
#include "store/vdir/Checksum.h"
#include "store/vdir/IndexCodec.h"
#include "store/vdir/IndexIdentity.h"
#include "store/vdir/ItemIndex.h"
#include "store/vdir/VdirCalendar.h"
#include "store/vdir/VdirStore.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace halvo::calendar;
using namespace halvo::calendar::vdir;

namespace {

fs::path root, cache, collection, indexFile;
std::string identity, ownIndex;
std::vector<std::string> baseline;

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string describe(const std::shared_ptr<Event>& e) {
    if (!e) return "none\n";
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; };
    auto at = [](const std::optional<Instant>& t) {
        return t ? std::to_string(t->time_since_epoch().count()) : "-";
    };
    std::string out = opt(e->eventIdentifier()) + " " + opt(e->title()) + " " + at(e->startDate()) +
                      " " + at(e->endDate()) + " " + (e->isAllDay() ? "day " : "time ") +
                      opt(e->location()) + " " + opt(e->notes()) + " " + opt(e->url()) +
                      (e->hasRecurrenceRules() ? " recurring" : "");
    if (auto attendees = e->attendees())
        for (const Attendee& a : *attendees)
            out += " [" + opt(a.name) + " " + opt(a.url) + "]";
    return out + "\n";
}

// The answers of the queries a run makes, one string per query, lookups and
// ranges taking turns. With `again` the index file is laid before each query,
// since every run writes back what it read; without, only before the first,
// so each query meets what the ones before it left (a lookup that read only
// some items, then a range).
std::vector<std::string> answers(const std::string* index, bool again = true) {
    std::vector<std::string> out;
    auto query = [&](auto&& ask) {
        if (index && (again || out.empty())) put(indexFile, *index);
        VdirStore store(
            root, [](EventStore::AccessCompletion) {}, index ? cache : fs::path());
        out.push_back(ask(store));
    };
    using namespace std::chrono;
    const std::pair<sys_days, sys_days> ranges[] = {{2026y / 1 / 1, 2027y / 1 / 1},
                                                    {1y / 1 / 1, 9999y / 1 / 1}};
    auto range = [&](const auto& r) {
        query([&](VdirStore& store) {
            std::string all;
            for (const auto& e : store.events(Instant(r.first), Instant(r.second), {}))
                all += describe(e);
            return all;
        });
    };
    auto lookup = [&](const char* uid) {
        query([&](VdirStore& store) { return describe(store.eventWithIdentifier(uid)); });
    };
    lookup("single-1");
    range(ranges[0]);
    lookup("nope");
    range(ranges[1]);
    lookup("weekly-1");
    lookup("zoned-1");
    range(ranges[0]);
    return out;
}

std::string sealed(std::string body) {
    std::uint64_t sum = checksum(body);
    return body.append(reinterpret_cast<const char*>(&sum), sizeof sum);
}

std::string identityRecord() {
    IndexWriter w;
    w.text(identity);
    return w.take();
}

// This process's own index in its parts: the records, the table without its
// checksum, the lookup by UID.
struct Parts {
    std::string records, table, lookup;
};
Parts ownParts() {
    std::string_view tail = std::string_view(ownIndex).substr(ownIndex.size() - kTrailerSize);
    std::optional<IndexPlaces> p = placesOf(tail, ownIndex.size());
    if (!p) std::abort();
    return {ownIndex.substr(0, p->table), ownIndex.substr(p->table, p->tableSize - 8),
            ownIndex.substr(p->lookup, p->lookupSize)};
}
std::string indexOf(const Parts& p) {
    auto at = static_cast<std::int64_t>(p.records.size());
    return p.records + sealed(p.table) + p.lookup +
           trailer(at, at + static_cast<std::int64_t>(p.table.size() + 8));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // On tmpfs: every run writes the index back, and a disk would sync each.
    char dir[] = "/dev/shm/halvo-fuzz-index-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] { fs::remove_all(root.parent_path()); });
    root = fs::path(dir) / "calendars";
    cache = fs::path(dir) / "cache";
    ensureLayout(root);
    collection = readCollections(root).at(0)->dir;
    for (const auto& item : fs::directory_iterator(FUZZ_ITEMS))
        fs::copy_file(item.path(), collection / item.path().filename());
    put(collection / "unreadable.ics", "BEGIN:VCALENDAR\r\nEND:VEVENT\r\n");
    // Only files whose stamps have settled are kept in an index.
    std::this_thread::sleep_for(std::chrono::seconds(halvo::file::FileStamp::kSettleSeconds + 1));
    indexFile = ItemIndex::fileFor(cache, collection);
    identity = indexIdentity(collection.string());
    baseline = answers(nullptr);
    std::string warm;
    if (answers(&warm) != baseline) std::abort(); // an empty index
    ownIndex = slurp(indexFile);
    if (answers(&ownIndex) != baseline) std::abort();

    if (const char* seeds = std::getenv("FUZZ_WRITE_SEEDS")) {
        std::string record = identityRecord();
        Parts own = ownParts();
        if (!own.table.starts_with(record) || indexOf(own) != ownIndex) std::abort();
        put(fs::path(seeds) / "own-index", std::string(1, '\0') + ownIndex);
        put(fs::path(seeds) / "own-body", "\1" + own.table.substr(record.size()));
        put(fs::path(seeds) / "own-patched", "\2\x40\xff\xff\xff\xff\xff\xff\xff\x7f");
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string index;
    switch (data[0] % 3) {
    case 0:
        index = rest;
        break;
    case 1: {
        Parts own = ownParts();
        own.table = identityRecord() + rest;
        index = indexOf(own);
        break;
    }
    default: {
        Parts own = ownParts();
        std::string all = own.records + own.table + own.lookup;
        std::size_t at = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) * 31 % all.size();
        all.replace(at, std::min(rest.size(), all.size() - at), rest);
        own.records = all.substr(0, own.records.size());
        own.table = all.substr(own.records.size(), own.table.size());
        own.lookup = all.substr(own.records.size() + own.table.size());
        index = indexOf(own);
        answers(&index);
        return 0;
    }
    }
    if (answers(&index) != baseline || answers(&index, false) != baseline) std::abort();
    return 0;
}
