// Process edges of the broker: what a "get" reply leaves on the heap, a timer
// thread that cannot be started, and a reader of the output that has gone.
#include "Base64.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"
#include "ops/Approve.h"
#include "ops/Secrets.h"
#include "platform/threads/ThreadTimer.h"
#include "watch.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace halvo::keychain {
namespace {

using namespace fakes;

// Keeps what is written where every buffer is zeroed when freed.
class WipedOutput final : public ReplyOutput {
public:
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> bytes;
    void write(std::string_view b) override { bytes.append(b); }
    void flush() override {}
};

TEST(HeapAfterGet, NoFreedBlockHoldsTheSecret) {
    Harness h;
    std::string secret;
    // 131 is odd, so the bytes run through all 256 values, zero included, before they repeat. The
    // 3000 bytes encode to 4000 characters, which leaves room for the needle at 2000.
    for (int i = 0; i < 3000; ++i)
        secret.push_back(static_cast<char>((i * 131 + 17) % 256));
    h.keychain.put(Harness::kRoot, "acct", secret);
    const std::string encoded = Base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    const std::string_view needle = std::string_view(encoded).substr(2000, 48);

    // The watch itself sees a copy that is freed unwiped.
    edge::WatchFreedBlocksFor(needle);
    { std::string copy = encoded; }
    // The 4000-character copy is too long for a string's inline storage, so its heap block is
    // freed with the text intact. Without this check, the zero expected later could also come from
    // a watch that finds nothing.
    EXPECT_EQ(edge::FreedBlocksHolding(), 1u);

    WipedOutput out;
    Broker broker{h.keychain, h.lock, h.keys, h.timer, h.notifications, out, Harness::kRoot};
    Checked request;
    edge::WatchFreedBlocksFor(needle);
    EXPECT_EQ(GetItem(broker, request.request), 0);
    // Stop before the reply is examined: the check below copies it into an ordinary string, which
    // is freed unwiped and would be counted.
    edge::StopWatching();
    EXPECT_EQ(edge::FreedBlocksHolding(), 0u);
    EXPECT_EQ(OnlyReply(std::string(out.bytes.begin(), out.bytes.end()))["secret_b64"], encoded);
}

TEST(TimerThread, ThatCannotStartGivesOneReplyAndNoSignature) {
    threads::ThreadTimer timer;
    // Stays on for the direct call and for the whole of Approve, so both meet the same refusal.
    edge::FailThreadCreation(true);
    EXPECT_FALSE(timer.dispatchAfter(std::chrono::seconds(1), [] {}));

    Harness h;
    h.keychain.put(Harness::kRoot, "acct", FakeApprovalKeys::token(3, ApprovalKind::Presence));
    Broker broker{h.keychain, h.lock, h.keys, timer, h.notifications, h.out, Harness::kRoot};
    std::string challenge = R"({"purpose":"halvo.task-permission.v1"})";
    Checked request(R"({"message_b64":")" +
                    Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                           challenge.size())) +
                    R"(","reason":"Allow it","timeout_s":30})");
    EXPECT_EQ(Approve(broker, request.request), 0);
    edge::FailThreadCreation(false);
    auto [code, message] = ErrorOf(OnlyReply(h.out.bytes));
    EXPECT_EQ(code, "failed");
    EXPECT_EQ(message, "the person did not confirm");
    EXPECT_TRUE(h.keys.signedMessages.empty());
}

TEST(OutputPipe, AReaderThatHasGoneDoesNotEndTheProcess) {
    // The default action ends the process. An inherited "ignore" would let the test pass without
    // proving anything.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, the write below fails with EPIPE and raises SIGPIPE.
    close(fds[0]);
    FdReplyOutput out(fds[1]);
    out.write("{\"ok\":true}\n");
    out.flush();
    close(fds[1]);

    sigset_t after, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    // A SIGPIPE blocked during the write but left pending would still end the process once
    // unblocked.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    std::signal(SIGPIPE, old);
}

} // namespace
} // namespace halvo::keychain
