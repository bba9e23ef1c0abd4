// Random input through the whole entry: whatever arrives on standard input,
// exactly one reply line and a valid exit status.
#include "Entry.h"
#include "fakes/caller_fakes.h"
#include "fakes/fakes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace halvo::keychain {
namespace {

using namespace fakes;

// Sends random and mutated requests through the whole entry and checks what must hold for any
// input: one reply line, starting as an object, with status 0 or 2. The seeds are near-valid
// requests, so mutations of them get past the JSON parser more often than pure noise does. Each
// round has its own fakes, while one generator supplies the input, the edits and the read sizes.
const std::string kSeeds[] = {
    R"({"v":1,"op":"probe"})",
    R"({"v":1,"op":"biometry_status"})",
    R"({"v":1,"op":"get","service":"org.example.halvo.brenn","account":"a"})",
    R"({"v":1,"op":"set","service":"org.example.halvo.brenn.mail","account":"a","secret_b64":"c2VjcmV0","label":"L"})",
    R"({"v":1,"op":"delete","service":"org.example.halvo.brenn","account":"\ud800"})",
    R"({"v":1,"op":"approval_key","service":"org.example.halvo.brenn","account":"a","kind":"presence"})",
    R"({"v":1,"op":"approve","service":"org.example.halvo.brenn","account":"a","kind":"biometric","message_b64":"eyJwdXJwb3NlIjoiaGFsdm8udGFzay1wZXJtaXNzaW9uLnYxIn0=","reason":"r","timeout_s":1e999})",
};

// Makes one to four edits, each replacing, inserting or erasing at a random place, and stops early
// if the text becomes empty, as there is then no position to pick.
std::string Mutate(std::string text, std::mt19937& rng) {
    static const char kInteresting[] = "{}[]\",:\\u0123456789eE.-+ \ttruefalsenull";
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        std::size_t at = rng() % text.size();
        // Half of the edits use any byte value, the rest a character that matters to JSON; the
        // minus one leaves out the literal's closing zero.
        char c =
            rng() % 2 ? static_cast<char>(rng()) : kInteresting[rng() % (sizeof kInteresting - 1)];
        switch (rng() % 3) {
        case 0:
            text[at] = c;
            break;
        case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
        default:
            text.erase(at, 1 + rng() % 8);
        }
    }
    return text;
}

TEST(IntakeProperty, AlwaysOneReplyLineAndAValidStatus) {
    // The fixed seed makes every run produce the same inputs, so a failure can be repeated.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 4000; ++round) {
        std::string input;
        // Every third round is raw noise of 0 to 299 bytes, the empty input included.
        if (round % 3 == 0) {
            input.resize(rng() % 300);
            for (char& c : input)
                c = static_cast<char>(rng());
        } else {
            input = Mutate(kSeeds[rng() % std::size(kSeeds)], rng);
        }

        Harness h;
        // A stored key lets approve requests that survive mutation go beyond the lookup.
        h.keychain.put(Harness::kRoot, "a", FakeApprovalKeys::token(1, ApprovalKind::Presence));
        CallerWorld caller;
        Platform platform{h.keychain,         h.lock,          h.keys, h.timer, h.notifications,
                          caller.codeSigning, caller.processes};
        std::size_t offset = 0;
        auto read = [&](void* buffer, std::size_t size) -> ssize_t {
            // About one read in five is interrupted, which must neither lose nor repeat input.
            if (rng() % 5 == 0) {
                errno = EINTR;
                return -1;
            }
            // Hands out 1 to 64 bytes at a time; once the offset reaches the end this is 0, which
            // means end of input.
            std::size_t n = std::min({size, input.size() - offset, 1 + rng() % 64});
            std::memcpy(buffer, input.data() + offset, n);
            offset += n;
            return static_cast<ssize_t>(n);
        };
        int status = RunBroker({}, platform, read, h.out, CallerWorld::kTerms);

        // Status 3 would mean a refused caller, which the default fake caller is not.
        ASSERT_TRUE(status == 0 || status == 2) << status << " for " << input;
        const std::string& out = h.out.bytes;
        // Exactly one newline, so any that came in with the input must not reach the reply
        // unescaped.
        ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << input;
        ASSERT_EQ(out.back(), '\n');
        ASSERT_EQ(out.front(), '{');
        EXPECT_NE(out.find("\"v\":1"), std::string::npos);
        if (status == 2) {
            EXPECT_NE(out.find("\"error\":\"invalid_request\""), std::string::npos) << input;
        }
    }
}

} // namespace
} // namespace halvo::keychain
