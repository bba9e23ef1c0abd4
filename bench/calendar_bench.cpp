// How fast "events" answers over a person-sized store, and what its output costs.
#include "Context.h"
#include "Json.h"
#include "commands/Commands.h"
#include "store/vdir/VdirStore.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace halvo::calendar;
namespace fs = std::filesystem;

namespace {

// Accepts each write and drops it, so the timings hold no terminal or file cost.
class Discard final : public ResultOutput {
public:
    bool write(std::string_view bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        return true;
    }
};

// Grants access at once and builds a new VdirStore on each call, so no store object is carried
// from one iteration to the next. An empty index path, the default, makes the store work without
// an index.
class GrantedStoreOpener final : public StoreOpener {
public:
    explicit GrantedStoreOpener(fs::path root, fs::path index = {})
        : root_(std::move(root)), index_(std::move(index)) {}
    AccessState authorizationStatusForEvents() override { return AccessState::FullAccess; }
    std::shared_ptr<EventStore> openStore() override {
        return std::make_shared<vdir::VdirStore>(
            root_, [](EventStore::AccessCompletion) {}, index_);
    }

private:
    fs::path root_, index_;
};

// A year of `count` one-hour events, every twentieth a weekly series.
fs::path generateStore(int count) {
    std::string pattern = (fs::temp_directory_path() / "halvo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // mkdtemp has filled in the X's of pattern in place, so this is the real directory. The store
    // sits one level below it, which leaves room for a cache beside it; whoever cleans up must
    // remove the parent of the returned path.
    fs::path root = fs::path(pattern) / "calendars";
    fs::path collection = root / "local" / "calendar";
    fs::create_directories(collection);
    std::ofstream(collection / "displayname") << "Calendar\n";
    std::ofstream(root / "default") << "local/calendar\n";
    for (int i = 0; i < count; ++i) {
        // Multiplying before dividing spreads the items over days 0 to 364: with 500 items, item
        // 100 gets 36500 / 500 = day 73.
        int day = i * 365 / count;
        char start[32], end[32];
        // Day 73 becomes month 1 + 73 / 31 = 3 and day 1 + 73 % 28 = 18, so item 100 starts at
        // 20260318T080000Z. The remainder by 28 keeps the date valid in February too.
        std::snprintf(start, sizeof start, "2026%02d%02dT%02d0000Z", 1 + day / 31 % 12,
                      1 + day % 28, 8 + i % 10);
        // Starts run from 08 to 17 hours, so the end is at most 18 and stays on the same day.
        std::snprintf(end, sizeof end, "2026%02d%02dT%02d0000Z", 1 + day / 31 % 12, 1 + day % 28,
                      9 + i % 10);
        std::ofstream item(collection / ("bench-" + std::to_string(i) + ".ics"));
        item << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\n"
             << "UID:bench-" << i << "\r\nDTSTAMP:20260101T000000Z\r\n"
             << "SUMMARY:Meeting " << i << "\r\nLOCATION:Room " << i % 7 << "\r\n"
             << "DTSTART:" << start << "\r\nDTEND:" << end << "\r\n"
             << (i % 20 == 0 ? "RRULE:FREQ=WEEKLY;COUNT=52\r\n" : "")
             << "END:VEVENT\r\nEND:VCALENDAR\r\n";
    }
    return root;
}

void runEvents(benchmark::State& state, const std::vector<std::string>& argv,
               bool indexed = false) {
    // The library may call a benchmark function several times while it settles the iteration
    // count, and each call builds its own store. This happens before the loop and is not timed.
    fs::path root = generateStore(static_cast<int>(state.range(0)));
    fs::path index;
    if (indexed) {
        index = root.parent_path() / "cache";
        // Items are recorded in the index once they are older than the clock's tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    // Opener, context and option parsing are made anew each time, so an iteration costs what a
    // whole command does, opening the store included.
    auto once = [&] {
        GrantedStoreOpener opener(root, index);
        Discard out;
        Context ctx(opener, out);
        eventsCommand(ctx, args(argv));
    };
    // Must come after the wait and before the loop, or the first timed iteration would pay for
    // building the index.
    if (indexed) once(); // fills the index
    for (auto _ : state)
        once();
    // The parent holds both the store and the cache.
    fs::remove_all(root.parent_path());
}

// Goal: a month of a 2,000-item store in well under 100 ms.
void BM_EventsOneMonth(benchmark::State& state) {
    // Weekly series that began in January or February also have occurrences in this month, so more
    // than the items dated March can answer.
    runEvents(state, {"halvo-calendar", "events", "--from", "2026-03-01T00:00:00Z", "--to",
                      "2026-04-01T00:00:00Z"});
}
BENCHMARK(BM_EventsOneMonth)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same from the index of what the items hold, once it is filled.
void BM_EventsOneMonthIndexed(benchmark::State& state) {
    runEvents(state,
              {"halvo-calendar", "events", "--from", "2026-03-01T00:00:00Z", "--to",
               "2026-04-01T00:00:00Z"},
              true);
}
// The 2000 case compares directly with the run without an index; 20000 shows the growth.
BENCHMARK(BM_EventsOneMonthIndexed)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Goal: a whole year (the 500-record cap applies) of a 2,000-item store in under 500 ms.
void BM_EventsWholeYearWithQuery(benchmark::State& state) {
    // Locations run from "Room 0" to "Room 6", so every seventh item holds "Room 3"; the query
    // spells it in another case.
    runEvents(state, {"halvo-calendar", "events", "--from", "2026-01-01T00:00:00Z", "--to",
                      "2027-01-01T00:00:00Z", "--query", "ROOM 3"});
}
BENCHMARK(BM_EventsWholeYearWithQuery)->Arg(2000)->Unit(benchmark::kMillisecond);

// Times the writer alone, with the records built once outside the loop. Quotes, a newline and a
// non-ASCII letter are in the strings so that escaping and UTF-8 handling are part of the cost.
void BM_SerializeFiveHundredRecords(benchmark::State& state) {
    Value events = Value::array();
    for (int i = 0; i < 500; ++i) {
        events.push_back(Value{{"allDay", false},
                               {"calendar", "Calendar"},
                               {"calendarId", "local/calendar"},
                               {"end", "2026-10-07T16:00:00+02:00"},
                               {"id", "0b7e6a52-3c59-4c5e-9a63-" + std::to_string(i)},
                               {"notes", "Bring the \"blue\" folder / notes\n"},
                               {"start", "2026-10-07T15:00:00+02:00"},
                               {"title", "Café meeting " + std::to_string(i)}});
    }
    Value result{{"count", 500}, {"events", std::move(events)}, {"ok", true}};
    for (auto _ : state)
        benchmark::DoNotOptimize(serialize(result));
}
BENCHMARK(BM_SerializeFiveHundredRecords)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
