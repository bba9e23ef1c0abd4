// The tool's index under the cache directory, as the host application meets it:
// many runs at once, a cache directory that cannot be written, and the answer
// always the vdir's.
#include "e2e/ToolFixture.h"
#include "vdir/Settle.h"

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
        waitUntilSettled(cal);
    }

    std::string events() {
        auto r = run({"events", "--from", "2026-10-01", "--to", "2026-11-01"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

TEST_F(IndexedTool, ManyRunsFillingTheIndexAtOnceAllGiveTheVdirsAnswer) {
    extraEnv["XDG_CACHE_HOME"] = "/proc/no-cache-here";
    std::string truth = events();
    ASSERT_NE(truth.find("\"count\":"), std::string::npos);
    extraEnv.erase("XDG_CACHE_HOME");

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

} // namespace
} // namespace halvo::calendar::vdir::test
