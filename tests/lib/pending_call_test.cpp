// A call waited for on a private context, against a peer on a bus of the
// test's own that answers only when the test says so.
#include "dbus/PendingCall.h"
#include "private_bus.h"

#include <atomic>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <thread>

namespace halvo::dbus {
namespace {

using namespace std::chrono_literals;

class PendingCallTest : public test::PrivateBusTest {
protected:
    Call wait() const {
        return {peer_->name(), test::kPeerPath, test::kPeerInterface,
                "Wait",        nullptr,         G_VARIANT_TYPE("(s)")};
    }
};

TEST_F(PendingCallTest, APeerThatNeverAnswersEndsAtTheDeadline) {
    PendingCall call;
    Reply reply = call.run(caller_, wait(), 200ms);
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_TRUE(reply.timedOut());
    EXPECT_EQ(peer_->calls(), 1u);
}

TEST_F(PendingCallTest, ACancelBeforeTheCallSendsNothing) {
    std::atomic<int> told{0};
    PendingCall call([&](GDBusConnection*) { ++told; });
    call.cancel();
    Reply reply = call.run(caller_, wait(), 10s);
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(reply.error, nullptr);
    EXPECT_EQ(peer_->calls(), 0u);
    EXPECT_EQ(told, 0);
}

// The peer is told on the connection the call went out on, and the call
// still waits for the peer's own answer.
TEST_F(PendingCallTest, ACancelWhileTheCallIsOutTellsThePeer) {
    std::promise<GDBusConnection*> told;
    PendingCall call([&](GDBusConnection* on) { told.set_value(on); });
    auto reply = std::async(std::launch::async, [&] { return call.run(caller_, wait(), 10s); });
    while (peer_->calls() == 0)
        std::this_thread::sleep_for(1ms);
    call.cancel();
    EXPECT_EQ(told.get_future().get(), caller_);
    EXPECT_TRUE(call.cancelled());
    peer_->answerAll();
    Reply answered = reply.get();
    ASSERT_NE(answered.value, nullptr);
    const gchar* text = nullptr;
    g_variant_get(answered.value, "(&s)", &text);
    EXPECT_STREQ(text, "answered");
}

} // namespace
} // namespace halvo::dbus
