// The tool on one writable calendar, the default one, with its index under
// HOME's cache, and the year's events as the tool answers them with and
// without that index.
#pragma once

#include "e2e/tool_fixture.h"

namespace halvo::calendar::vdir::test {

namespace fs = std::filesystem;

class IndexedCalendar : public halvo::calendar::test::CalendarTool {
protected:
    fs::path cal, indexDir = home.path() / ".cache/halvo/index";

    void SetUp() override {
        decide("full_access");
        cal = calendar("local/calendar", "Calendar");
        write(root / "default", "local/calendar\n");
    }

    std::string events(bool indexed = true) {
        if (!indexed) extraEnv["XDG_CACHE_HOME"] = "/proc/no-cache-here";
        auto r = run({"events", "--from", "2026-01-01", "--to", "2027-01-01"});
        extraEnv.erase("XDG_CACHE_HOME");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

} // namespace halvo::calendar::vdir::test
