/*
 * Tests the two ends of a command's run: args, which turns the words after the command into an
 * option map, and runGuarded, which turns whatever the command throws into an exit status and
 * output. The parser cases are a table run through one parameterized test. The guard tests use a
 * StringOutput to see the result bytes and capture standard error for the diagnostics.
 */
#include "CommandLine.h"
#include "fakes/harness.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace halvo::calendar;
using halvo::calendar::fakes::StringOutput;

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct ArgsCase {
    const char* name;
    std::vector<std::string> options; // after the program and the command word
    Options expected;
};

class ArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ArgsTest, BuildsTheOptionMap) {
    // Two leading words are needed because args skips the program and the command; the case's
    // options begin at the third.
    std::vector<std::string> argv = {"halvo-calendar", "events"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    EXPECT_EQ(args(argv), GetParam().expected);
}

// A word after an option is its value unless it begins with two dashes, so "-5" and "-" are values
// while "--from --to x" leaves from as "true". For a repeated key the last one wins, even a bare
// one: "--id 1 --id" gives "true". A lone "--" is an option with an empty key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsTest,
    testing::Values(ArgsCase{"none", {}, {}},
                    ArgsCase{"stray_words_ignored",
                             {"w", "--from", "a", "x", "--to", "b", "y"},
                             {{"from", "a"}, {"to", "b"}}},
                    ArgsCase{"option_followed_by_option_is_true",
                             {"--from", "--to", "2026-10-07"},
                             {{"from", "true"}, {"to", "2026-10-07"}}},
                    ArgsCase{"bare_at_end_is_true", {"--to"}, {{"to", "true"}}},
                    ArgsCase{"last_value_wins", {"--id", "1", "--id", "2"}, {{"id", "2"}}},
                    ArgsCase{"later_bare_wins", {"--id", "1", "--id"}, {{"id", "true"}}},
                    ArgsCase{"empty_value", {"--title", ""}, {{"title", ""}}},
                    ArgsCase{"single_dash_values",
                             {"--alarm", "-5", "--x", "-"},
                             {{"alarm", "-5"}, {"x", "-"}}},
                    ArgsCase{"single_dash_is_no_option", {"-title", "a"}, {}},
                    ArgsCase{"empty_key", {"--", "w"}, {{"", "w"}}},
                    ArgsCase{"keys_keep_case", {"--ID", "7"}, {{"ID", "7"}}},
                    ArgsCase{"value_kept_verbatim", {"--q", " A b "}, {{"q", " A b "}}}),
    [](const auto& param) { return std::string(param.param.name); });

// "--from" stands in the command's place here and so is not read as an option. A list with just
// the program must give an empty map and not read past its end.
TEST(Args, SkipsProgramAndCommandWord) {
    EXPECT_TRUE(args(std::vector<std::string>{"halvo-calendar", "--from"}).empty());
    EXPECT_TRUE(args(std::vector<std::string>{"halvo-calendar"}).empty());
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages, in place of the raw bytes of the struct.
void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.name;
}

TEST(Guard, InternalFaultWritesNoObject) {
    StringOutput out;
    // Capturing has to start before the guarded call and lasts until GetCapturedStderr, which also
    // restores the stream.
    testing::internal::CaptureStderr();
    // An exception that is not one of the tool's own errors leaves standard output empty; the
    // fault shows only in its exit status and as a single line on standard error.
    int status = runGuarded(out, [] { throw std::runtime_error("boom"); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kExitInternalFault);
    EXPECT_EQ(out.bytes, "");
    EXPECT_NE(err.find("main/HalvoCalendar"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Both fail and StoreError end in status 1 with the message in the error object. Quotes in the
// message come out escaped, so the line stays valid JSON.
TEST(Guard, ErrorsBecomeTheErrorObject) {
    StringOutput out;
    EXPECT_EQ(runGuarded(out, [] { fail("bad \"x\""); }), 1);
    EXPECT_EQ(out.bytes, "{\"error\":\"bad \\\"x\\\"\",\"ok\":false}\n");
    // StringOutput appends, so the first object must go before the second is compared.
    out.bytes.clear();
    EXPECT_EQ(runGuarded(out, [] { throw StoreError("The calendar is read-only."); }), 1);
    EXPECT_EQ(out.bytes, "{\"error\":\"The calendar is read-only.\",\"ok\":false}\n");
}

TEST(Guard, FailedWriteIsReportedOnStandardError) {
    StringOutput out;
    // Makes write return false, as a full or closed output would. The command itself succeeds, so
    // the status comes from the failed delivery alone.
    out.broken = true;
    testing::internal::CaptureStderr();
    int status = runGuarded(out, [&] { emit(out, Value{{"ok", true}}); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kExitOutputFailed);
    EXPECT_FALSE(err.empty());
}
