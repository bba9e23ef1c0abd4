// A round trip through a CalDAV server: vdirsyncer, configured as docs/caldav.md
// says, between the tool's account folder and Radicale, and a second vdir
// synced from the same server standing in for another device.
#include "e2e/tool_fixture.h"
#include "fixtures/fixtures.h"
#include "radicale.h"

#include <algorithm>
#include <unistd.h>

namespace halvo::calendar::caldav::test {
namespace {

using namespace halvo::calendar::test;

constexpr const char* vdirsyncerProgram = "/usr/bin/vdirsyncer";
// Given to the tool on both sides, so the listings carry the same offsets: +02:00 in summer time,
// +01:00 after it ends on 25 October 2026.
constexpr const char* zone = "Europe/Berlin";

// An item's content apart from line ends, folding and the order of properties
// and components, which a server is free to change.
std::string canonical(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) line.pop_back();
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A line that starts with a space or tab continues the one before; only that one
            // character belongs to the folding, the rest is content.
            lines.back() += line.substr(1);
        } else if (!line.empty()) {
            lines.push_back(line);
        }
    }
    std::size_t at = 0;
    // Reads one component from its BEGIN line to its END line and returns it with its parts
    // sorted. `at` is shared by all levels of the recursion, so after a nested component the outer
    // one goes on right behind it. The return type is spelled out because the body calls itself.
    auto component = [&](auto& self) -> std::string {
        std::string begin = lines[at++];
        std::vector<std::string> parts;
        while (at < lines.size() && !lines[at].starts_with("END:"))
            parts.push_back(lines[at].starts_with("BEGIN:") ? self(self) : lines[at++] + "\n");
        std::string end = at < lines.size() ? lines[at++] : "";
        // A nested component is one string here, already sorted inside, so its properties move
        // with it and never mix with the outer ones. SUMMARY before DTSTART and DTSTART before
        // SUMMARY give the same text.
        std::sort(parts.begin(), parts.end());
        std::string out = begin + "\n";
        for (const std::string& p : parts)
            out += p;
        return out + end + "\n";
    };
    return lines.empty() ? "" : component(component);
}

// "start end title" of each listed event.
std::vector<std::string> listing(const halvo::test::ProcessResult& r) {
    std::vector<std::string> out;
    // With exceptions off, output that is not JSON gives a value without "events". The raw output
    // then becomes the only entry, so a failed comparison shows what the tool said.
    nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
    if (!answer.contains("events")) return {r.out};
    for (const auto& e : answer["events"])
        out.push_back(e["start"].get<std::string>() + " " + e["end"].get<std::string>() + " " +
                      e["title"].get<std::string>());
    return out;
}

// The body of a MKCALENDAR request for a calendar that takes events only. Name and color are
// inserted as they are, so they must not contain characters that XML would need escaped, such as &
// or <.
std::string mkcalendar(const std::string& name, const std::string& color) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
           "xmlns:I=\"http://apple.com/ns/ical/\"><D:set><D:prop><D:displayname>" +
           name + "</D:displayname><I:calendar-color>" + color +
           "</I:calendar-color><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
           "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
}

std::string displayname(const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\">"
           "<D:set><D:prop><D:displayname>" +
           name + "</D:displayname></D:prop></D:set></D:propertyupdate>";
}

// Two home folders that meet only at the server: the tool's own, and `phoneHome` for the other
// device. A change made in one travels through two syncs, first the pair of the side that made it,
// then the pair of the other side. Tests must run them in that order, or the second sync finds
// nothing new.
class CalDavRoundTrip : public CalendarTool {
protected:
    halvo::test::TempDir serverDir, phoneHome;
    std::unique_ptr<Radicale> server; // after the folders: stops before they go
    // Built from `phoneHome`, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    fs::path phone = phoneHome.path() / ".local/share/halvo/calendars/phone";

    void SetUp() override {
        if (::access(vdirsyncerProgram, X_OK) != 0 || ::access(Radicale::program, X_OK) != 0)
            GTEST_SKIP() << "vdirsyncer or radicale is not installed (scripts/setup installs both)";
        // The server has to be up before the configuration is written, since its URL contains the
        // port that was found at start.
        server = std::make_unique<Radicale>(serverDir.path());
        decide("full_access");
        ASSERT_EQ(run({"calendars"}).status, 0); // first use lays out local/calendar
        fs::create_directories(phone);
        write(phoneHome.path() / ".local/share/halvo/privacy/calendars", "full_access\n");
        write(home.path() / ".config/vdirsyncer/config", configuration());
    }

    // The guide's configuration pointed at the test's server, and a pair for
    // the other device.
    std::string configuration() {
        std::string guide = read(CALDAV_GUIDE);
        // When the heading is missing, `section` is npos and the searches from there find nothing
        // either, so the three results can be checked together afterwards.
        std::size_t section = guide.find("# Syncing with a CalDAV server\n");
        std::size_t begin = guide.find("```ini\n", section);
        // Searching from `begin + 1` passes over the opening fence and finds the closing one.
        std::size_t end = guide.find("```", begin + 1);
        if (section == std::string::npos || begin == std::string::npos ||
            end == std::string::npos) {
            ADD_FAILURE() << "no vdirsyncer configuration in " CALDAV_GUIDE;
            return {};
        }
        std::string remote = std::string("url = \"") + server->url() + "\"\nusername = \"" +
                             Radicale::user + "\"\npassword = \"unused\"\n";
        // The 7 is the length of the opening fence with its line end, so the text runs from the
        // first line of the block up to the closing fence.
        std::istringstream in(guide.substr(begin + 7, end - begin - 7));
        std::string out;
        for (std::string line; std::getline(in, line);) {
            // The url line is replaced by all three settings, and the guide's own username and
            // password lines are dropped so that no key appears twice. The shorter prefix
            // "password" also catches keys such as password.fetch.
            if (line.starts_with("url = ")) {
                out += remote;
            } else if (!line.starts_with("username = ") && !line.starts_with("password")) {
                out += line + "\n";
            }
        }
        // `remote` comes last because its lines belong to the [storage phone_server] section
        // opened just before it.
        return out +
               "\n[pair phone]\na = \"phone_server\"\nb = \"phone_local\"\n"
               "collections = [\"from a\", \"from b\"]\n"
               "metadata = [\"displayname\", \"color\"]\n\n"
               "[storage phone_local]\ntype = \"filesystem\"\npath = \"" +
               phone.string() +
               "/\"\nfileext = \".ics\"\n\n"
               "[storage phone_server]\ntype = \"caldav\"\n" +
               remote;
    }

    [[nodiscard]] bool vdirsyncer(std::vector<std::string> words) {
        words.insert(words.begin(), vdirsyncerProgram);
        // discover asks before it creates a collection on either side.
        std::string yes;
        for (int i = 0; i < 20; ++i)
            yes += "y\n";
        // HOME leads vdirsyncer to the configuration that SetUp wrote, and `yes` is its standard
        // input.
        auto r = halvo::test::runProcess(
            words, {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
            yes);
        // The failure is recorded here with the program's error output; the result lets the test
        // stop at the call.
        if (r.status != 0)
            ADD_FAILURE() << words[1] << " ended with " << r.status << ":\n" << r.err;
        return r.status == 0;
    }

    // Runs the calendar tool on the other device's home, so its answer shows what arrived there
    // through the server.
    halvo::test::ProcessResult onPhone(std::vector<std::string> words) const {
        words.insert(words.begin(), CALENDAR_BIN);
        return halvo::test::runProcess(
            words, {{"HOME", phoneHome.path().string()}, {"TZ", zone}, {"PATH", "/usr/bin:/bin"}});
    }

    // The item of the collection folder that holds the UID, or an empty path.
    static fs::path itemWithUid(const fs::path& dir, const std::string& uid) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".ics") continue;
            std::istringstream in(read(entry.path()));
            // Looks inside the files because an item's file name may differ between the two sides.
            // The whole line has to match, with or without a carriage return, so a longer UID that
            // begins the same is not taken.
            for (std::string line; std::getline(in, line);)
                if (line == "UID:" + uid || line == "UID:" + uid + "\r") return entry.path();
        }
        return {};
    }
};

TEST_F(CalDavRoundTrip, CalendarsAndNewEventsReachTheOtherDevice) {
    // One calendar made on the server, one in the tool's account folder.
    ASSERT_EQ(server->request("MKCALENDAR", "/test/work/", mkcalendar("Work", "#3A7BD5FF")), 201);
    calendar("caldav/home", "Home");
    write(root / "caldav/home/color", "#00FF00\n");
    // The first pair brings "home" to the server, and only then can the phone's pair find it
    // there.
    ASSERT_TRUE(vdirsyncer({"discover", "halvo_caldav", "phone"})); // in this order
    // Radicale shows a made-up name for the collection vdirsyncer made until one is set.
    ASSERT_EQ(server->request("PROPPATCH", "/test/home/", displayname("Home")), 207);
    // Metadata takes the same path: the first call carries the color of "home" up from the tool's
    // folder and its name down from the server, the second brings both to the phone.
    ASSERT_TRUE(vdirsyncer({"metasync", "halvo_caldav"}));
    ASSERT_TRUE(vdirsyncer({"metasync", "phone"}));

    auto calendars = run({"calendars"}, zone);
    // The order of the array counts in this comparison, the order of the keys does not. "Work" was
    // given to the server as #3A7BD5FF and is listed without the last two digits.
    EXPECT_EQ(parse(calendars.out)["calendars"], nlohmann::json::parse(R"([
        {"allowsModifications": true, "color": "#00FF00", "id": "caldav/home",
         "source": "caldav", "title": "Home"},
        {"allowsModifications": true, "color": "#3A7BD5", "id": "caldav/work",
         "source": "caldav", "title": "Work"},
        {"allowsModifications": true, "color": "", "id": "local/calendar",
         "source": "local", "title": "Calendar"}])"))
        << calendars.out;
    EXPECT_EQ(read(phone / "home/displayname"), "Home");
    EXPECT_EQ(read(phone / "home/color"), "#00FF00");

    // An all-day event, one with an alarm, a URL and text whose comma, semicolon and line break
    // need escaping in iCalendar, and one with nothing but a title and a start.
    const std::vector<std::vector<std::string>> made = {
        {"--title", "Holiday", "--start", "2026-10-12", "--end", "2026-10-13", "--all-day"},
        {"--title", "Dentist", "--start", "2026-10-07T15:00", "--alarm", "30", "--url",
         "https://example.org/a?b=c", "--location", "Main St. 4, Oslo", "--notes",
         "bring the card;\nsecond floor"},
        {"--title", "Plain", "--start", "2026-10-08T09:00"},
    };
    std::vector<std::string> ids;
    // A copy, since the words common to all three are put in front.
    for (std::vector<std::string> words : made) {
        words.insert(words.begin(), {"create", "--calendar", "caldav/work"});
        auto created = run(words, zone);
        ASSERT_EQ(created.status, 0) << created.out;
        // The order follows `made`: ids[0] is Holiday, ids[1] Dentist and ids[2] Plain, which the
        // update and delete below rely on.
        ids.push_back(parse(created.out)["event"]["id"]);
    }
    ASSERT_TRUE(vdirsyncer({"sync", "halvo_caldav"}));
    ASSERT_TRUE(vdirsyncer({"sync", "phone"}));
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        fs::path there = itemWithUid(phone / "work", id);
        ASSERT_FALSE(there.empty());
        std::string here = read(root / "caldav/work" / (id + ".ics"));
        // Compared in canonical form because the item has passed through the server, which may
        // reorder or refold it.
        EXPECT_EQ(canonical(read(there)), canonical(here)) << here;
    }

    auto updated = run(
        {"update", "--id", ids[2], "--title", "Plain, later", "--start", "2026-10-08T11:00"}, zone);
    ASSERT_EQ(updated.status, 0) << updated.out;
    auto deleted = run({"delete", "--id", ids[0]}, zone);
    ASSERT_EQ(deleted.status, 0) << deleted.out;
    ASSERT_TRUE(vdirsyncer({"sync", "halvo_caldav"}));
    ASSERT_TRUE(vdirsyncer({"sync", "phone"}));
    // Holiday is gone. Neither timed event was given an end, and both last one hour: moving Plain
    // from 09:00 to 11:00 took its end to 12:00.
    EXPECT_EQ(listing(onPhone({"events", "--from", "2026-10-01", "--to", "2026-11-01"})),
              (std::vector<std::string>{
                  "2026-10-07T15:00:00+02:00 2026-10-07T16:00:00+02:00 Dentist",
                  "2026-10-08T11:00:00+02:00 2026-10-08T12:00:00+02:00 Plain, later",
              }));
    std::string plain = read(itemWithUid(phone / "work", ids[2]));
    // One update since creation makes the number 1. The line end in the search text keeps 10 and
    // above from matching.
    EXPECT_NE(plain.find("SEQUENCE:1\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("LAST-MODIFIED:"), std::string::npos) << plain;
}

TEST_F(CalDavRoundTrip, ASeriesFromTheOtherDeviceListsAndTakesChanges) {
    ASSERT_EQ(server->request("MKCALENDAR", "/test/work/", mkcalendar("Work", "#3A7BD5FF")), 201);
    ASSERT_TRUE(vdirsyncer({"discover", "halvo_caldav", "phone"})); // in this order
    // A weekly series across the end of summer time, with one occurrence moved
    // and one excluded.
    write(phone / "work/standup.ics", fixture("standup-from-phone.ics"));
    // The item starts on the phone, so here the phone's pair goes first and the tool's pair
    // fetches it from the server.
    ASSERT_TRUE(vdirsyncer({"sync", "phone"}));
    ASSERT_TRUE(vdirsyncer({"sync", "halvo_caldav"}));

    const std::vector<std::string> range = {"events",     "--calendar", "caldav/work", "--from",
                                            "2026-10-01", "--to",       "2026-12-01"};
    // The series keeps 09:30 local time while the offset changes between 13 and 27 October. The
    // Tuesdays 20 October and 3 November are missing: one was excluded, the other is the
    // occurrence now listed on the 21st.
    EXPECT_EQ(listing(run(range, zone)),
              (std::vector<std::string>{
                  "2026-10-06T09:30:00+02:00 2026-10-06T10:00:00+02:00 Standup",
                  "2026-10-13T09:30:00+02:00 2026-10-13T10:00:00+02:00 Standup",
                  "2026-10-21T14:00:00+02:00 2026-10-21T15:00:00+02:00 Standup (moved)",
                  "2026-10-27T09:30:00+01:00 2026-10-27T10:00:00+01:00 Standup",
                  "2026-11-10T09:30:00+01:00 2026-11-10T10:00:00+01:00 Standup",
              }));

    // The first occurrence goes; the next one (then the first) gets an override.
    auto deleted = run({"delete", "--id", "standup@phone.example"}, zone);
    ASSERT_EQ(deleted.status, 0) << deleted.out;
    // The id names the whole series, and the start in the answer shows which single occurrence was
    // taken out.
    EXPECT_EQ(parse(deleted.out)["deleted"]["start"], "2026-10-06T09:30:00+02:00");
    auto updated = run({"update", "--id", "standup@phone.example", "--title", "Standup, short",
                        "--end", "2026-10-13T09:45"},
                       zone);
    ASSERT_EQ(updated.status, 0) << updated.out;
    // vdirsyncer wrote the item with LF lines; the edits kept to them.
    fs::path here = itemWithUid(root / "caldav/work", "standup@phone.example");
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(read(here).find('\r'), std::string::npos) << read(here);

    ASSERT_TRUE(vdirsyncer({"sync", "halvo_caldav"}));
    ASSERT_TRUE(vdirsyncer({"sync", "phone"}));
    // Both edits touched one occurrence each: 6 October is gone and 13 October ends at 09:45 under
    // its new title, while the other three are as before.
    EXPECT_EQ(listing(onPhone({"events", "--from", "2026-10-01", "--to", "2026-12-01"})),
              (std::vector<std::string>{
                  "2026-10-13T09:30:00+02:00 2026-10-13T09:45:00+02:00 Standup, short",
                  "2026-10-21T14:00:00+02:00 2026-10-21T15:00:00+02:00 Standup (moved)",
                  "2026-10-27T09:30:00+01:00 2026-10-27T10:00:00+01:00 Standup",
                  "2026-11-10T09:30:00+01:00 2026-11-10T10:00:00+01:00 Standup",
              }));
    // The series and the new override made from it are revisions; the phone's
    // own override is not.
    std::string there = read(itemWithUid(phone / "work", "standup@phone.example"));
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        // Moving on by one character after each hit keeps the search from finding the same place
        // again.
        for (std::size_t at = 0; (at = there.find(s, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(count("SEQUENCE:1\n"), 1u) << there;
    EXPECT_EQ(count("SEQUENCE:2\n"), 1u) << there;
    EXPECT_EQ(count("LAST-MODIFIED:"), 2u) << there;
    // One component still has the phone's original stamp: the override that neither edit touched.
    EXPECT_EQ(count("DTSTAMP:20260901T080000Z"), 1u) << there;
    // One exclusion came with the series, the other records the deleted 6 October.
    EXPECT_EQ(count("EXDATE"), 2u) << there;
}

} // namespace
} // namespace halvo::calendar::caldav::test
