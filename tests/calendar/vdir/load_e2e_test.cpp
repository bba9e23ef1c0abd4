// Two hundred copies of the tool at once on one collection with its index in
// place, as a busy host might start them: listing, creating, changing and
// removing events.
#include "indexed_calendar.h"
#include "support/stress.h"
#include "vdir/settle.h"

#include <cstdlib>
#include <set>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

constexpr int kAtOnce = 200;
constexpr int kItems = 80;

class Storm : public IndexedCalendar {
protected:
    nlohmann::json listed(bool indexed = true) { return parse(events(indexed)); }

    std::string uid(int i) const { return "u" + std::to_string(i); }
};

// Each event of the collection is the target of at most one update of each
// field and one removal: u0-u19 get two updates, u20-u29 an update racing a
// removal, u30-u69 a removal, u70-u79 nothing; 50 new events and 50 listings
// run beside them. HALVO_STRESS_ROUNDS asks for more rounds.
TEST_F(Storm, TwoHundredRunsAtOnceLoseNothingAndLeaveNoStaleIndexEntry) {
    for (int round = 0; round < halvo::test::StressRounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& entry : fs::directory_iterator(cal))
            if (entry.path().extension() == ".ics") fs::remove(entry.path());
        for (int i = 0; i < kItems; ++i)
            write(cal / (uid(i) + ".ics"),
                  ics("BEGIN:VEVENT\r\nUID:" + uid(i) + "\r\nSUMMARY:" + uid(i) +
                      "\r\nDTSTART:202610" + std::to_string(10 + i % 20) +
                      "T100000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"));
        waitUntilSettled(cal);
        ASSERT_EQ(listed()["count"], kItems); // the index in place
        ASSERT_EQ(listed()["count"], kItems);

        std::vector<std::vector<std::string>> commands;
        for (int i = 0; i < kAtOnce / 4; ++i) {
            commands.push_back({"events", "--from", "2026-10-01", "--to", "2026-11-01"});
            commands.push_back(
                {"create", "--title", "c" + std::to_string(i), "--start", "2026-10-15T12:00"});
            commands.push_back(
                i < 30 ? std::vector<std::string>{"update", "--id", uid(i), "--title", "t" + uid(i)}
                       : std::vector<std::string>{"update", "--id", uid(i - 30), "--location",
                                                  "l" + uid(i - 30)});
            commands.push_back({"delete", "--id", uid(20 + i)});
        }
        std::vector<halvo::test::StartedProcess> started;
        for (auto words : commands) {
            words.insert(words.begin(), CALENDAR_BIN);
            started.push_back(halvo::test::startProcess(
                halvo::test::ExecArguments(words, env("Europe/Berlin")), {}));
        }
        std::vector<halvo::test::ProcessResult> results;
        for (auto& child : started)
            results.push_back(halvo::test::finishProcess(child, ""));

        std::map<std::string, std::string> createdIds;
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const auto& words = commands[k];
            const auto& r = results[k];
            SCOPED_TRACE(words[0] + " " + words[2] + ": " + r.out + r.err);
            if (words[0] == "update" && std::stoi(words[2].substr(1)) >= 20) {
                // Raced by the removal of its event: done first, or refused.
                const std::set<std::string> refusals = {
                    errorLine("no event with id '" + words[2] + "'"),
                    errorLine("The event no longer exists."),
                    errorLine("The event was changed by another program meanwhile; nothing was "
                              "saved.")};
                EXPECT_TRUE(r.status == 0 || refusals.contains(r.out));
                continue;
            }
            ASSERT_EQ(r.status, 0);
            auto answer = parse(r.out);
            if (words[0] == "create") createdIds[words[2]] = answer["event"]["id"];
            if (words[0] == "events") {
                std::set<std::string> ids;
                for (const auto& e : answer["events"])
                    EXPECT_TRUE(ids.insert(e["id"]).second) << "listed twice: " << e["id"];
            }
        }

        // Every event as the commands left it, and the index's answers the items'.
        auto expectTheOutcome = [&](const char* when) {
            SCOPED_TRACE(when);
            auto truth = listed(false);
            EXPECT_EQ(listed(), truth);
            std::map<std::string, nlohmann::json> byTitle, byId;
            for (const auto& e : truth["events"]) {
                EXPECT_TRUE(byTitle.emplace(e["title"], e).second) << "twice: " << e;
                byId.emplace(e["id"], e);
            }
            EXPECT_EQ(truth["count"], 20 + 10 + kAtOnce / 4);
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(byId.contains(uid(i))) << uid(i);
                EXPECT_EQ(byId[uid(i)]["title"], "t" + uid(i));
                EXPECT_EQ(byId[uid(i)]["location"], "l" + uid(i));
            }
            for (int i = 20; i < 70; ++i)
                EXPECT_FALSE(byId.contains(uid(i))) << uid(i);
            for (int i = 70; i < kItems; ++i)
                EXPECT_EQ(byId[uid(i)]["title"], uid(i));
            for (const auto& [title, id] : createdIds)
                EXPECT_EQ(byTitle[title]["id"], id) << title;
        };
        expectTheOutcome("at once");
        waitUntilSettled(cal);
        expectTheOutcome("once the items settled and were recorded");
        for (const auto& entry : fs::directory_iterator(indexDir))
            fs::remove(entry.path());
        expectTheOutcome("with the index removed");
    }
}

} // namespace
} // namespace halvo::calendar::vdir::test
