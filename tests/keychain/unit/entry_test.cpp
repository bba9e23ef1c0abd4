// The entry's start-up order and request reading.
#include "Entry.h"
#include "fakes/caller_fakes.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"

#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <string>

namespace halvo::keychain {
namespace {

using namespace fakes;

// Standard input as a script of read results: data chunks, or an errno value.
struct ScriptedInput {
    // Runs the broker's entry with scripted standard input and a fake caller, and checks the order
    // of its start-up. The command line is settled first, then the platform is opened and the
    // caller checked, then prompts are switched off, and only then is the request read and served.
    // The script hands out one step per read, and counters on the fakes show how far a run got.
    // Status 0 means answered, 2 an invalid request and 3 a refused caller.
    struct Step {
        std::string data;
        int error = 0;
    };
    std::deque<Step> steps;
    // Counts each call, including those that fail or report the end of input.
    int reads = 0;
    std::function<void()> onFirstRead;

    // The returned function points back to this object, which must stay in place and outlive it.
    ReadFunction function() {
        return [this](void* buffer, std::size_t size) -> ssize_t {
            if (reads++ == 0 && onFirstRead) onFirstRead();
            // A used-up script reads as end of input, so tests need no closing step.
            if (steps.empty()) return 0;
            Step& step = steps.front();
            if (step.error) {
                // An error step is used up by one read, so a retry goes on with the step after it.
                errno = step.error;
                steps.pop_front();
                return -1;
            }
            // A step longer than the caller's buffer is handed out over several reads, as a pipe
            // would do it.
            std::size_t n = std::min(size, step.data.size());
            std::memcpy(buffer, step.data.data(), n);
            step.data.erase(0, n);
            if (step.data.empty()) steps.pop_front();
            return static_cast<ssize_t>(n);
        };
    }
};

struct EntryTest : testing::Test {
    Harness h;
    CallerWorld caller;
    // Has to be declared after the harness and the caller, whose members its initialiser uses.
    Platform platform{h.keychain,         h.lock,          h.keys, h.timer, h.notifications,
                      caller.codeSigning, caller.processes};
    ScriptedInput input;

    int run(const std::vector<std::string>& arguments) {
        return RunBroker(arguments, platform, input.function(), h.out, CallerWorld::kTerms);
    }
};

TEST_F(EntryTest, VersionIsAnsweredBeforeTheCallerCheck) {
    caller.codeSigning.ownTeam.reset();
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(OnlyReply(h.out.bytes), nlohmann::json::parse(R"({"ok":true,"version":"1","v":1})"));
    // One sum suffices: it is 0 only if the caller was not inspected and nothing was read.
    EXPECT_EQ(caller.codeSigning.calls + caller.processes.calls + input.reads, 0);
}

TEST_F(EntryTest, AnyOtherCommandLineIsRefusedUnread) {
    // Just the single exact argument counts: extra arguments, other letter case, an empty string
    // and a trailing space are all refused.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-v"}, {"--version", "x"}, {"x", "--version"}, {""}, {"--Version"}, {"--version "}}) {
        h.out.bytes.clear();
        EXPECT_EQ(run(arguments), 2);
        EXPECT_EQ(ErrorOf(OnlyReply(h.out.bytes)),
                  std::make_pair(std::string("invalid_request"),
                                 std::string("arguments are not accepted")));
    }
    EXPECT_EQ(caller.codeSigning.calls + caller.processes.calls + input.reads, 0);
}

TEST_F(EntryTest, RefusedCallerEndsBeforeAnythingIsRead) {
    caller.codeSigning.teams[50] = "OTHERTEAM1";
    // A valid request is waiting, so an entry that read before checking would have something to
    // serve.
    input.steps.push_back({R"({"v":1,"op":"probe"})"});
    EXPECT_EQ(run({}), 3);
    auto reply = OnlyReply(h.out.bytes);
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":false,"error":"denied","v":1,
        "message":"only Halvo Brenn itself may use its keychain items"})"));
    EXPECT_EQ(input.reads, 0);
    EXPECT_TRUE(h.keychain.log.empty());
}

// The platform is made only for a request: the command line's answers never
// open it, and without it nothing is checked, read or served.
TEST_F(EntryTest, ThePlatformIsOpenedOnlyForARequest) {
    // Here "opened" is how often the source was asked for the platform, and an empty error means a
    // successful reply.
    struct Case {
        std::vector<std::string> arguments;
        bool available;
        int status;
        int opened;
        std::string error;
    };
    // Both command-line rows expect 0 openings; both request rows expect 1, even where the
    // platform turns out to be unavailable.
    for (const Case& c : std::vector<Case>{{{"--version"}, true, 0, 0, ""},
                                           {{"-v"}, true, 2, 0, "invalid_request"},
                                           {{}, false, 3, 1, "denied"},
                                           {{}, true, 0, 1, ""}}) {
        // All rows share one fixture, so what an earlier row wrote, logged or read has to be
        // cleared.
        h.out.bytes.clear();
        h.keychain.log.clear();
        input.reads = 0;
        input.steps = {{R"({"v":1,"op":"probe"})"}};
        int opened = 0;
        PlatformSource source = [&]() -> Platform* {
            ++opened;
            return c.available ? &platform : nullptr;
        };
        EXPECT_EQ(RunBroker(c.arguments, source, input.function(), h.out, CallerWorld::kTerms),
                  c.status);
        EXPECT_EQ(opened, c.opened);
        auto reply = OnlyReply(h.out.bytes);
        EXPECT_EQ(reply.value("ok", false), c.error.empty()) << reply;
        EXPECT_EQ(reply.value("error", ""), c.error) << reply;
        if (!c.available) {
            // The reply is word for word the one a refused caller gets.
            EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":false,"error":"denied","v":1,
                "message":"only Halvo Brenn itself may use its keychain items"})"));
            EXPECT_EQ(input.reads, 0);
            EXPECT_TRUE(h.keychain.log.empty());
        }
    }
}

TEST_F(EntryTest, SwitchesPromptsOffBeforeReadingThenServes) {
    // Checked from inside the first read, since afterwards the order of the two steps could no
    // longer be seen.
    input.onFirstRead = [&] { EXPECT_EQ(h.keychain.interactionAllowed, false); };
    input.steps.push_back({R"({"v":1,)"});
    // An interrupted read is no error: the two halves on either side of it must join into one
    // request.
    input.steps.push_back({"", EINTR});
    input.steps.push_back({R"("op":"probe"})"});
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(OnlyReply(h.out.bytes), nlohmann::json::parse(R"({"ok":true,"v":1})"));
    EXPECT_EQ(h.keychain.log.front(), "setUserInteractionAllowed");
}

TEST_F(EntryTest, EmptyInputIsNotAnObject) {
    // Reading nothing is a successful read, so the complaint comes from parsing, not from the
    // reader.
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(ErrorOf(OnlyReply(h.out.bytes)).second, "the request is not a JSON object");
}

TEST_F(EntryTest, ReadErrorRefusesTheRequest) {
    input.steps.push_back({R"({"v":1,)"});
    input.steps.push_back({"", EIO});
    // This step would complete the request; the refusal shows that reading stopped at the error.
    input.steps.push_back({R"("op":"probe"})"});
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(ErrorOf(OnlyReply(h.out.bytes)).second, "the request is missing or too large");
    EXPECT_EQ(h.keychain.log, std::vector<std::string>{"setUserInteractionAllowed"});
}

// Trailing blanks are valid JSON whitespace, so only the size changes. The size must not be below
// the request's own length, or the subtraction wraps round.
std::string Padded(std::size_t size) {
    std::string request = R"({"v":1,"op":"probe"})";
    return request + std::string(size - request.size(), ' ');
}

TEST_F(EntryTest, RequestOfExactly65536BytesIsServed) {
    // 65536 bytes is the largest request accepted; the next test goes one byte further.
    input.steps.push_back({Padded(65536)});
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(OnlyReply(h.out.bytes).value("ok", false), true);
}

TEST_F(EntryTest, RequestOf65537BytesIsRefusedWithoutReadingOn) {
    // Chunks of 4096 bytes: the 17th read brings the total past the bound.
    std::string text = Padded(65537);
    // Sixteen full chunks make 65536 bytes and the seventeenth holds the single byte left over.
    for (std::size_t at = 0; at < text.size(); at += 4096)
        input.steps.push_back({text.substr(at, 4096)});
    input.steps.push_back({"never read"});
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(ErrorOf(OnlyReply(h.out.bytes)).second, "the request is missing or too large");
    EXPECT_EQ(input.reads, 17);
    // The step left over is "never read": the reader gave up without draining its input.
    EXPECT_EQ(input.steps.size(), 1u);
    EXPECT_EQ(h.keychain.log, std::vector<std::string>{"setUserInteractionAllowed"});
}

TEST(ReadRequest, TestsTheBoundOnEachChunkAndWipesOnOverflow) {
    ScriptedInput input;
    input.steps.push_back({std::string(65535, 'a')});
    // 65535 and 2 make 65537, so the bound is crossed in the middle of a chunk, not at its start.
    input.steps.push_back({"bc"});
    Bytes request;
    EXPECT_FALSE(ReadRequest(input.function(), request));
    // Whatever the buffer still holds must be zeros, since a refused request may have carried a
    // secret.
    EXPECT_EQ(std::count(request.begin(), request.end(), 0), static_cast<long>(request.size()));

    ScriptedInput small;
    // Ten single bytes, each followed by an interruption, the last of them just before the end of
    // input.
    for (int i = 0; i < 10; ++i) {
        small.steps.push_back({"x"});
        small.steps.push_back({"", EINTR});
    }
    Bytes accepted;
    EXPECT_TRUE(ReadRequest(small.function(), accepted));
    EXPECT_EQ(std::string(accepted.begin(), accepted.end()), "xxxxxxxxxx");
}

} // namespace
} // namespace halvo::keychain
