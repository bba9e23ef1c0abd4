// The tool's index under the cache directory, as the host application meets it:
// many runs at once, a cache directory that cannot be written, and the answer
// always the vdir's.
#include "e2e/tool_fixture.h"
#include "vdir/settle.h"

#include <future>
#include <thread>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

class IndexedTool : public CalendarTool {
protected:
    void SetUp() override {
        decide("full_access");
        fs::path cal = calendar("local/calendar");
        for (int i = 0; i < 60; ++i) {
            std::string day = std::to_string(10 + i % 20);
            write(cal / ("item-" + std::to_string(i) + ".ics"),
                  ics("BEGIN:VEVENT\r\nUID:item-" + std::to_string(i) + "\r\nSUMMARY:Item " +
                      std::to_string(i) + "\r\nDTSTART:202610" + day + "T100000Z\r\n" +
                      (i % 10 == 0 ? "RRULE:FREQ=WEEKLY\r\n" : "") + "END:VEVENT\r\n"));
        }
        // Local times: what they are depends on the zone's rules.
        write(cal / "floating.ics", ics("BEGIN:VEVENT\r\nUID:floating\r\nSUMMARY:floating\r\n"
                                        "DTSTART:20261007T180000\r\nEND:VEVENT\r\n"));
        write(cal / "day.ics", ics("BEGIN:VEVENT\r\nUID:day\r\nSUMMARY:day\r\n"
                                   "DTSTART;VALUE=DATE:20261012\r\nEND:VEVENT\r\n"));
        waitUntilSettled(cal);
    }

    std::string events() {
        auto r = run({"events", "--from", "2026-10-01", "--to", "2026-11-01"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }

    std::string eventsWithoutIndex() {
        extraEnv["XDG_CACHE_HOME"] = "/proc/no-cache-here";
        std::string out = events();
        extraEnv.erase("XDG_CACHE_HOME");
        return out;
    }
};

TEST_F(IndexedTool, ManyRunsFillingTheIndexAtOnceAllGiveTheVdirsAnswer) {
    std::string truth = eventsWithoutIndex();
    ASSERT_NE(truth.find("\"count\":"), std::string::npos);

    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(std::async(std::launch::async, [this] { return events(); }));
    for (auto& r : runs)
        EXPECT_EQ(r.get(), truth);
    EXPECT_FALSE(fs::is_empty(home.path() / ".cache/halvo/index"));
    EXPECT_EQ(events(), truth);
    // Nothing half-written is left beside the index.
    for (const auto& entry : fs::directory_iterator(home.path() / ".cache/halvo/index"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(IndexedTool, ChangesMadeThroughTheToolShowAtOnce) {
    std::string before = events();
    auto updated = run({"update", "--id", "item-3", "--title", "Renamed"});
    ASSERT_EQ(updated.status, 0) << updated.out;
    auto removed = run({"delete", "--id", "item-4"});
    ASSERT_EQ(removed.status, 0) << removed.out;
    std::string after = events();
    EXPECT_NE(after.find("Renamed"), std::string::npos);
    EXPECT_EQ(after.find("\"item-4\""), std::string::npos);
    EXPECT_NE(before.find("\"item-4\""), std::string::npos);
}

// The C library reads the local zone's rules under TZDIR when it is set: an
// index written under one tree of zone data never answers under another, nor
// after the zone's file in the tree was replaced.
TEST_F(IndexedTool, TheZoneDataUnderTZDIRIsPartOfWhatAnIndexHoldsFor) {
    halvo::test::TempDir zones;
    fs::path a = zones.path() / "a", b = zones.path() / "b";
    auto place = [](const fs::path& tree, const char* rules) {
        fs::create_directories(tree / "Europe");
        fs::copy_file(fs::path("/usr/share/zoneinfo") / rules, tree / "Europe/.Berlin.new");
        fs::rename(tree / "Europe/.Berlin.new", tree / "Europe/Berlin");
    };
    place(a, "Europe/Berlin");
    place(b, "Asia/Tokyo");
    const std::string system = eventsWithoutIndex();
    std::vector<std::pair<fs::path, const char*>> steps = {
        {a, nullptr}, {b, nullptr}, {b, "America/New_York"}, {{}, nullptr}};
    std::string previous;
    for (const auto& [tree, replacement] : steps) {
        if (replacement) place(tree, replacement);
        if (tree.empty())
            extraEnv.erase("TZDIR");
        else
            extraEnv["TZDIR"] = tree.string();
        std::string truth = eventsWithoutIndex();
        EXPECT_NE(truth, previous) << tree << ": the step changes nothing to see";
        EXPECT_EQ(events(), truth) << tree << " " << (replacement ? replacement : "");
        EXPECT_EQ(events(), truth) << tree << " from the index";
        previous = truth;
    }
    EXPECT_EQ(previous, system);
}

} // namespace
} // namespace halvo::calendar::vdir::test
