// The calendar tool run as its host runs it, in a temporary HOME whose vdir
// tree the test lays out.
#pragma once

#include "support/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace halvo::calendar::test {

namespace fs = std::filesystem;

// Each test gets its own fixture object and so its own empty HOME; state files and calendars exist
// only once the test writes them. Set files and extraEnv first, then call run, which starts a new
// process each time.
class CalendarTool : public testing::Test {
protected:
    // Must stay declared before data and root: members are initialized in declaration order, and
    // each path is built from the one above it.
    halvo::test::TempDir home;
    fs::path data = home.path() / ".local/share/halvo";
    fs::path root = data / "calendars";
    std::map<std::string, std::string> extraEnv;

    std::map<std::string, std::string> env(const std::string& zone) const {
        std::map<std::string, std::string> e = {
            {"HOME", home.path().string()}, {"TZ", zone}, {"PATH", "/usr/bin:/bin"}};
        // Applied last, so an entry in extraEnv replaces HOME, TZ or PATH as well as adding new
        // names.
        for (const auto& [k, v] : extraEnv)
            e[k] = v;
        return e;
    }

    halvo::test::ProcessResult run(std::vector<std::string> words,
                                   const std::string& zone = "Europe/Berlin",
                                   const halvo::test::ProcessOptions& options = {}) const {
        // The program's path becomes argv[0]; words is a by-value copy, so the caller's list is
        // unchanged.
        words.insert(words.begin(), CALENDAR_BIN);
        return halvo::test::runProcess(words, env(zone), options);
    }

    void decide(const std::string& word) { write(data / "privacy/calendars", word + "\n"); }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // Replaces any earlier content. The temporary stream closes at the end of the statement,
        // so a tool started next sees the complete file, and binary mode keeps CRLF as given.
        std::ofstream(file, std::ios::binary) << text;
    }

    // A file that cannot be opened reads as "", the same as an empty one; use fs::exists to tell
    // them apart.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A calendar of the tree with one item per (file name, VEVENT lines) pair.
    fs::path calendar(const std::string& id, const std::string& title = {}) {
        fs::create_directories(root / id);
        if (!title.empty()) write(root / id / "displayname", title + "\n");
        return root / id;
    }

    // The body must end its own last line with CRLF, because END:VCALENDAR follows it directly.
    static std::string ics(const std::string& body) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body +
               "END:VCALENDAR\r\n";
    }

    // The message goes in unescaped, so quotes or backslashes in it must already be escaped for
    // JSON.
    static std::string errorLine(const std::string& message) {
        return "{\"error\":\"" + message + "\",\"ok\":false}\n";
    }

    static nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line); }
};

} // namespace halvo::calendar::test
