// The tool when the disk fills up under it or it is killed in the middle of a
// write, run as its host runs it: nothing is lost, every item stays whole, and
// the next run is right.
#include "indexed_calendar.h"
#include "items.h"
#include "support/namespaces.h"
#include "support/stress.h"
#include "vdir/settle.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;
using Clock = std::chrono::steady_clock;

struct Bytes : CalendarTool {
    using CalendarTool::read;
};

// The regular files of `dir` that are not hidden, with their bytes.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
            out[entry.path().filename().string()] = Bytes::read(entry.path());
    return out;
}

std::vector<std::string> hiddenIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with("."))
            out.push_back(entry.path().filename().string());
    return out;
}

std::string item(const std::string& uid, const std::string& title, const std::string& more = {}) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + title + "\r\n" + more +
           "DTSTART:20261007T100000Z\r\nDTEND:20261007T110000Z\r\nEND:VEVENT\r\n";
}

class Faults : public IndexedCalendar {
protected:
    // A first run with the index and one from it answer as the items do.
    void expectTheIndexTruthful(const std::string& when) {
        std::string truth = events(false);
        EXPECT_EQ(events(), truth) << when;
        EXPECT_EQ(events(), truth) << when << ", from the index";
    }
};

class FullDisk : public Faults {
protected:
    std::optional<halvo::test::SmallFileSystem> disk;

    void SetUp() override {
        disk.emplace(home.path(), 768 * 1024);
        if (disk->failure()) GTEST_SKIP() << *disk->failure();
        IndexedCalendar::SetUp();
    }
};

// Each write fails part-way: the disk is filled but for half of what it needs.
TEST_F(FullDisk, AWriteThatFindsTheDiskFullLosesNothingAndTheNextRunIsRight) {
    std::string notes;
    while (notes.size() < 40000)
        notes += "A long agenda that makes the item and its index entry big. ";
    for (int i = 0; i < 30; ++i)
        write(cal / ("small-" + std::to_string(i) + ".ics"),
              ics(item("small-" + std::to_string(i), "small")));
    write(cal / "big.ics", ics(item("big", "big", "DESCRIPTION:" + notes + "\r\n")));
    write(cal / "series.ics",
          ics("BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:series\r\nDESCRIPTION:" + notes +
              "\r\nDTSTART:20261005T090000Z\r\nDURATION:PT1H\r\n"
              "RRULE:FREQ=WEEKLY;COUNT=10\r\nEND:VEVENT\r\n"));
    waitUntilSettled(cal);
    expectTheIndexTruthful("before");
    ASSERT_EQ(filesIn(indexDir).size(), 1u);
    const std::size_t indexSize = filesIn(indexDir).begin()->second.size();
    ASSERT_GT(indexSize, 2 * notes.size());

    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::size_t room;
        const char* refusal; // none: the command answers as ever, only its index is not written
    };
    const std::vector<Case> cases = {
        {"the index's write",
         {"events", "--from", "2026-01-01", "--to", "2027-01-01"},
         indexSize / 2,
         nullptr},
        {"a changed item's write",
         {"update", "--id", "big", "--title", "changed"},
         notes.size() / 2,
         "The event could not be saved."},
        {"a new item's write",
         {"create", "--title", "new", "--start", "2026-10-08T10:00", "--notes", notes},
         notes.size() / 2,
         "The event could not be saved."},
        {"an occurrence's removal",
         {"delete", "--id", "series"},
         notes.size() / 2,
         "The event could not be saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.refusal) fs::remove(indexDir / filesIn(indexDir).begin()->first);
        const auto before = filesIn(cal);
        const std::string truth = events(false);
        disk->fillLeaving(c.room);
        auto full = run(c.words);
        if (c.refusal) {
            EXPECT_EQ(full.out, errorLine(c.refusal)) << full.err;
            EXPECT_EQ(full.status, 1);
        } else {
            EXPECT_EQ(full.out, truth) << full.err;
            EXPECT_EQ(full.status, 0);
            EXPECT_TRUE(fs::is_empty(indexDir)) << "the index was written after all";
        }
        EXPECT_EQ(filesIn(cal), before);
        EXPECT_EQ(hiddenIn(cal), std::vector<std::string>{});
        EXPECT_EQ(hiddenIn(indexDir), std::vector<std::string>{});
        disk->free();
        auto again = run(c.words);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        expectTheIndexTruthful("with room again");
    }
}

std::uint64_t seedOfTheRun() {
    if (const char* given = std::getenv("HALVO_FAULT_SEED"))
        return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

class KilledWriter : public Faults {
protected:
    // Starts the command and kills it after `delay`, wherever it is then.
    void killedAfter(std::vector<std::string> words, std::chrono::microseconds delay) {
        words.insert(words.begin(), CALENDAR_BIN);
        halvo::test::ExecArguments exec(words, env("Europe/Berlin"));
        halvo::test::StartedProcess child = halvo::test::startProcess(exec, {});
        std::this_thread::sleep_for(delay);
        ::kill(child.pid, SIGKILL);
        halvo::test::finishProcess(child, "");
    }
};

// A kill at a random point of a create, an update or a removal, many times:
// every item still parses, and the store holds the old event or the new one,
// never neither and never both. HALVO_STRESS_ROUNDS asks for more rounds.
TEST_F(KilledWriter, AWriterKilledAtAnyStepLeavesTheOldOrTheNewEvent) {
    const std::uint64_t seed = seedOfTheRun();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HALVO_FAULT_SEED=" + std::to_string(seed) +
                 " repeats the run)");
    std::mt19937_64 random(seed);
    for (int i = 0; i < 10; ++i)
        write(cal / ("other-" + std::to_string(i) + ".ics"),
              ics(item("other-" + std::to_string(i), "other")));
    waitUntilSettled(cal);
    events();
    const auto others = filesIn(cal);

    enum Step { Create, Update, Delete };
    auto wordsOf = [](Step step, const std::string& id) -> std::vector<std::string> {
        switch (step) {
        case Create:
            return {"create", "--title", "new-" + id, "--start", "2026-10-07T12:00"};
        case Update:
            return {"update", "--id", id, "--title", "new-" + id};
        default:
            return {"delete", "--id", id};
        }
    };
    auto layOld = [&](const std::string& id) { write(cal / (id + ".ics"), ics(item(id, "old"))); };
    auto clearRound = [&] {
        for (const auto& file : itemsIn(cal))
            if (!others.contains(file.filename().string())) fs::remove(file);
    };
    // The delays before the kill spread over a whole run of each command.
    std::chrono::microseconds length[3];
    for (Step step : {Create, Update, Delete}) {
        layOld("probe");
        auto started = Clock::now();
        auto r = run(wordsOf(step, "probe"));
        length[step] =
            std::chrono::duration_cast<std::chrono::microseconds>((Clock::now() - started) * 5 / 4);
        ASSERT_EQ(r.status, 0) << r.out;
        clearRound();
    }

    for (int round = 0; round < halvo::test::StressRounds(12); ++round) {
        const std::string id = "k" + std::to_string(round);
        const Step step = static_cast<Step>(random() % 3);
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, length[step].count())(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", " + wordsOf(step, id)[0] +
                     " killed after " + std::to_string(delay.count()) + " us");
        layOld(id);
        killedAfter(wordsOf(step, id), delay);

        // What each event is now, by title, from the items read afresh.
        auto seen = [&] {
            std::string truth = events(false);
            EXPECT_EQ(events(), truth) << "the index";
            nlohmann::json answer = parse(truth);
            // One event per item: an item that did not parse would be missing.
            EXPECT_EQ(answer["count"], itemsIn(cal).size());
            std::multiset<std::string> titles;
            for (const auto& e : answer["events"])
                if (e["id"] == id || e["title"] == "new-" + id) titles.insert(e["title"]);
            return titles;
        };
        std::multiset<std::string> old{"old"}, changed{"new-" + id}, none;
        auto after = seen();
        switch (step) {
        case Create:
            EXPECT_TRUE(after == (std::multiset<std::string>{"old", "new-" + id}) || after == old);
            break;
        case Update:
            EXPECT_TRUE(after == old || after == changed) << *after.begin();
            break;
        case Delete:
            EXPECT_TRUE(after == old || after == none);
            break;
        }
        // The next run of the same command goes through, and is right.
        auto again = run(wordsOf(step, id));
        if (step == Delete && after == none) {
            EXPECT_EQ(again.out, errorLine("no event with id '" + id + "'"));
        } else {
            EXPECT_EQ(again.status, 0) << again.out << again.err;
        }
        auto last = seen();
        if (step == Create) {
            EXPECT_EQ(last.count("new-" + id), after.count("new-" + id) + 1);
        } else {
            EXPECT_EQ(last, step == Update ? changed : none);
        }
        clearRound();
    }

    // What the killed runs left behind goes once it is a minute old, at the
    // next change of the collection and the next write of its index; one of
    // each is laid as a kill leaves it, in case no kill above hit those steps.
    write(cal / ".k0.ics.tmp-AbC123", "BEGIN:VCALENDAR\r\n");
    for (const auto& [name, bytes] : filesIn(indexDir))
        write(indexDir / ("." + name + ".tmp-AbC123"), bytes.substr(0, bytes.size() / 2));
    for (const fs::path& dir : {cal, indexDir})
        for (const std::string& name : hiddenIn(dir)) {
            timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
            ::utimensat(AT_FDCWD, (dir / name).c_str(), old, 0);
        }
    EXPECT_EQ(run({"update", "--id", "other-0", "--title", "other"}).status, 0);
    for (const auto& [name, bytes] : filesIn(indexDir))
        fs::remove(indexDir / name);
    events();
    EXPECT_EQ(hiddenIn(cal), std::vector<std::string>{});
    EXPECT_EQ(hiddenIn(indexDir), std::vector<std::string>{});
}

} // namespace
} // namespace halvo::calendar::vdir::test
