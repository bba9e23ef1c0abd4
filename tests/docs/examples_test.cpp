// The examples of the manual pages, run as the pages say and compared byte
// for byte: a block of a page whose first line begins with "$ " is an
// example, each "$ " line a command and the lines after it its output.
#include "support/json_schema.h"
#include "support/keyring_session.h"
#include "support/signed_host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// GCC 12 warns of libstdc++'s own regex compiler when sanitizers are on
// (a false positive inside the header).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvo::test::ProcessOptions;
using halvo::test::ProcessResult;

struct Command {
    // The line in the page's source, counted from 1, so that a failure points to the example.
    int line = 0;
    std::string text;     // after "$ "
    std::string expected; // the lines after it, each with its line feed
};
using Block = std::vector<Command>;

// scdoc reads a backslash in a literal block as an escape of the next
// character, so the page's source holds "\\/" where the reader sees "\/".
std::string Unescape(const std::string& line) {
    std::string out;
    // The increment steps over the escaped character, so of two backslashes one remains and the
    // second is not taken for a new escape. A backslash at the very end of a line stays.
    for (std::size_t i = 0; i < line.size(); ++i)
        out += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
    return out;
}

// `scdoc`: the file is a page's source, whose literal blocks hold escapes.
std::vector<Block> ExamplesIn(const fs::path& file, bool scdoc) {
    std::ifstream in(file);
    std::vector<Block> blocks;
    std::string line;
    bool inBlock = false, example = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.starts_with("```")) { // a fence, with or without a language
            inBlock = !inBlock;
            example = false;
            continue;
        }
        if (!inBlock) continue;
        if (scdoc) line = Unescape(line);
        if (line.starts_with("$ ")) {
            if (!example) blocks.emplace_back();
            example = true;
            blocks.back().push_back({number, line.substr(2), {}});
        } else if (example) {
            blocks.back().back().expected += line + "\n";
        }
    }
    return blocks;
}

std::vector<Block> Examples(const std::string& page) {
    return ExamplesIn(fs::path(MAN_DIR) / page, true);
}

// New events are named by fresh UUIDs: any UUID stands for any other.
std::string SameUuids(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(text, uuid, "<uuid>");
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as that would match everywhere and
// never end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each block gets a fresh home with its own copy of the example store. Its commands share that
// home in order, so a later one sees what an earlier one wrote, but nothing passes from block to
// block.
TEST(ManualExamples, TheCalendarPagesShowWhatTheToolWrites) {
    std::size_t commands = 0;
    for (const std::string page : {"halvo-calendar.1.scd", "halvo-vdir.5.scd"}) {
        for (const Block& block : Examples(page)) {
            halvo::test::TempDir home;
            fs::create_directories(home.path() / ".local/share");
            fs::copy(EXAMPLE_STORE, home.path() / ".local/share/halvo",
                     fs::copy_options::recursive);
            // The fixed zone makes local times agree with the page on any machine, and the
            // directory of the binary under test comes first in PATH, ahead of an installed one.
            std::map<std::string, std::string> env = {
                {"HOME", home.path().string()},
                {"TZ", "Europe/Berlin"},
                {"PATH", fs::path(CALENDAR_BIN).parent_path().string() + ":/usr/bin:/bin"}};
            for (const Command& command : block) {
                // Run through a shell, because examples may use pipes and several commands in one
                // line.
                ProcessResult r = halvo::test::runProcess({"/bin/sh", "-c", command.text}, env,
                                                          ProcessOptions{.cwd = home.path()});
                EXPECT_EQ(SameUuids(r.out), SameUuids(command.expected))
                    << page << ":" << command.line << ": " << command.text;
                EXPECT_EQ(r.err, "") << page << ":" << command.line;
                std::istringstream words(command.text);
                std::string program, word;
                // Only commands that start with the tool itself are also held against its schemas.
                // Its first argument chooses what to check, unless that word already begins the
                // next shell command.
                if (words >> program && program == "halvo-calendar") {
                    std::vector<std::string> arguments;
                    if (words >> word && !word.starts_with(";")) arguments.push_back(word);
                    // Only the first line is the tool's own, as an "; echo $?" prints more after
                    // it. Without any line feed, npos + 1 wraps to 0 and the line is empty.
                    std::string firstLine = r.out.substr(0, r.out.find('\n') + 1);
                    EXPECT_EQ(halvo::test::CheckCalendarOutput(arguments, firstLine), "")
                        << page << ":" << command.line;
                }
                ++commands;
            }
        }
    }
    // If no examples were found, the loops above would pass without checking anything; the minimum
    // prevents that.
    EXPECT_GE(commands, 20u);
}

// Here no shell runs the examples: each command is taken apart by a regular expression and given
// to the broker through the signed host. The host serves all blocks, while each block has its own
// keyring session, so stored items last from command to command within it.
TEST(ManualExamples, TheBrokerPageShowsWhatTheBrokerReplies) {
    // Group 1 is the echoed request, group 2 the arguments and group 3 the request for the exit
    // status. "echo 'x' | halvo-keychain a; echo $?" gives "x", " a" and "; echo $?".
    static const std::regex form(
        R"(^(?:echo '([^']*)' \| )?halvo-keychain((?: [^ ;]+)*)(; echo \$\?)?$)");
    const std::string shownRoot = "org.example.halvo.brenn";
    halvo::test::SignedHost host;
    std::size_t commands = 0;
    for (const Block& block : Examples("halvo-keychain.1.scd")) {
        halvo::test::KeyringSession session;
        for (const Command& command : block) {
            std::smatch parts;
            // The page shows an example root while the build has its own, so it is swapped here
            // and in the expected output. The match results point into this string, so it must
            // stay unchanged until the end of the round.
            std::string text = ReplaceAll(command.text, shownRoot, SERVICE_ROOT);
            ASSERT_TRUE(std::regex_match(text, parts, form))
                << "halvo-keychain.1.scd:" << command.line << ": no example form: " << text;
            halvo::test::HostRun run;
            // echo ends its output with a line feed, so the request gets one as well.
            if (parts[1].matched) run.request = parts[1].str() + "\n";
            std::istringstream arguments(parts[2].str());
            for (std::string argument; arguments >> argument;)
                run.brokerArguments.push_back(argument);
            run.env = session.environment();
            // Points to a path in the session's own home, which keeps the machine's system bus out
            // of the test.
            run.env["DBUS_SYSTEM_BUS_ADDRESS"] =
                "unix:path=" + (session.home() / "no-system-bus").string();
            halvo::test::HostResult r = host.run(run);
            // Adds the status the way the shell would print it after the reply.
            std::string shown = r.out + (parts[3].matched ? std::to_string(r.status) + "\n" : "");
            EXPECT_EQ(shown, ReplaceAll(command.expected, shownRoot, SERVICE_ROOT))
                << "halvo-keychain.1.scd:" << command.line << ": " << command.text;
            // Only requests that the broker accepted have to fit the schema; the page may also
            // show ones that it refuses.
            if (parts[1].matched && r.status == 0) {
                nlohmann::json request = nlohmann::json::parse(parts[1].str());
                EXPECT_EQ(halvo::test::ToolSchemas().check("keychain/request.schema.json", request),
                          "")
                    << "halvo-keychain.1.scd:" << command.line;
            }
            ++commands;
        }
    }
    EXPECT_GE(commands, 10u);
}

// The README shows examples of the pages, so the runs above cover them too.
TEST(ManualExamples, TheReadmeShowsExamplesOfThePages) {
    std::vector<Command> shown;
    for (const std::string page : {"halvo-calendar.1.scd", "halvo-keychain.1.scd"})
        for (const Block& block : Examples(page))
            shown.insert(shown.end(), block.begin(), block.end());
    std::size_t commands = 0;
    for (const Block& block : ExamplesIn(README_FILE, false)) {
        for (const Command& command : block) {
            bool found = std::any_of(shown.begin(), shown.end(), [&](const Command& c) {
                return c.text == command.text && c.expected == command.expected;
            });
            EXPECT_TRUE(found) << "README.md:" << command.line << ": " << command.text;
            ++commands;
        }
    }
    EXPECT_GE(commands, 2u);
}

} // namespace
