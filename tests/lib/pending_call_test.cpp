// A call waited for on a private context, against a peer on a bus of the
// test's own that answers only when the test says so.
#include "dbus/PendingCall.h"

#include <atomic>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo::dbus {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/test/Peer";
constexpr const char* kInterface = "test.Peer";
constexpr const char* kXml = "<node><interface name='test.Peer'><method name='Wait'>"
                             "<arg type='s' direction='out'/></method></interface></node>";

// A connection that keeps every call to it unanswered until answerAll().
class Peer {
public:
    explicit Peer(const std::string& address) {
        connection_ = Connect(address);
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, kPath, node_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
    }
    ~Peer() {
        answerAll();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }

    static GDBusConnection* Connect(const std::string& address) {
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    const char* name() const { return g_dbus_connection_get_unique_name(connection_); }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void answerAll() {
        std::lock_guard lock(mutex_);
        for (GDBusMethodInvocation* call : waiting_)
            g_dbus_method_invocation_return_value(call, g_variant_new("(s)", "answered"));
        waiting_.clear();
    }

private:
    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* peer = static_cast<Peer*>(self);
        std::lock_guard lock(peer->mutex_);
        ++peer->received_;
        peer->waiting_.push_back(invocation);
    }

    GDBusConnection* connection_;
    GDBusNodeInfo* node_;
    std::mutex mutex_;
    std::size_t received_ = 0;
    std::vector<GDBusMethodInvocation*> waiting_;
};

class PendingCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        // The peer's calls are served on a loop of its own.
        ready_ = std::async(std::launch::async, [this] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            peer_ = std::make_unique<Peer>(address_);
            loop_ = g_main_loop_new(context, FALSE);
            started_.set_value();
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        started_.get_future().wait();
        caller_ = Peer::Connect(address_);
    }
    void TearDown() override {
        g_dbus_connection_close_sync(caller_, nullptr, nullptr);
        g_object_unref(caller_);
        g_main_loop_quit(loop_);
        ready_.get();
        peer_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    Call wait() const {
        return {peer_->name(), kPath, kInterface, "Wait", nullptr, G_VARIANT_TYPE("(s)")};
    }

    GTestDBus* bus_ = nullptr;
    std::string address_;
    std::unique_ptr<Peer> peer_;
    GMainLoop* loop_ = nullptr;
    std::promise<void> started_;
    std::future<void> ready_;
    GDBusConnection* caller_ = nullptr;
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
