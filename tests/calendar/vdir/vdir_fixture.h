// A vdir tree in a temporary directory, opened by the store as the tool opens it.
#pragma once

#include "store/vdir/VdirStore.h"
#include "support/process.h"
#include "support/zone.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace halvo::calendar::vdir::test {

namespace fs = std::filesystem;

// "2026-10-07T13:00:00Z" to an instant, and back.
inline Instant utc(const std::string& text) {
    std::tm tm{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC, so the instant does not move with the zone the fixture has
    // put in force, as it would with mktime.
    return Instant{std::chrono::seconds{timegm(&tm)}};
}

inline std::string utcText(std::optional<Instant> i) {
    if (!i) return "none";
    // floor rounds toward the past, also before 1970: half a second before the epoch becomes -1,
    // where a plain cast would give 0.
    std::time_t t = std::chrono::floor<std::chrono::seconds>(i->time_since_epoch()).count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a store can read it.
    std::ofstream(file, std::ios::binary) << text;
}

// An iCalendar object around the given VEVENT lines (and any other components).
inline std::string ics(const std::string& body) {
    // The closing line is appended directly, so a body has to end in its own CRLF.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

class VdirTest : public testing::Test {
protected:
    halvo::test::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in order of
    // declaration.
    fs::path root = dir.path() / "calendars";

    std::optional<halvo::test::ScopedZone> zone_{std::in_place, "Europe/Berlin"};

    void setZone(const char* zone) {
        zone_.reset();
        zone_.emplace(zone);
    }

    // An id may hold a slash: "local/calendar" makes two nested directories under root.
    fs::path collection(const std::string& id) {
        fs::create_directories(root / id);
        return root / id;
    }

    std::unique_ptr<VdirStore> open() {
        return std::make_unique<VdirStore>(root, [](EventStore::AccessCompletion) {});
    }

    static std::string describe(const Event& e) {
        return utcText(e.startDate()) + " " + utcText(e.endDate()) + " " + e.title().value_or("-") +
               (e.isAllDay() ? " all-day" : "") + (e.hasRecurrenceRules() ? " recurring" : "");
    }

    std::vector<std::string> listed(EventStore& store, const char* from, const char* to) {
        auto events = store.events(utc(from), utc(to), {});
        std::vector<std::string> out;
        for (auto& e : events)
            out.push_back(describe(*e));
        // Each line begins with its start in UTC at fixed width, so sorting the text sorts by time
        // and the expected lists need not know the store's order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace halvo::calendar::vdir::test
