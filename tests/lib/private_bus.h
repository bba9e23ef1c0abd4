// A message bus of the test's own, with a peer on it whose calls are served on
// a loop of its own: Wait stays unanswered until the test says so, Echo
// answers at once with the bytes it was sent. The bus can start one name,
// whose program never runs in these tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace halvo::test {

// Gives a test its own bus daemon, a peer served on a second thread, and a plain connection to
// call from. SetUp starts the daemon, then the thread, which builds the peer under its own main
// context, and waits for started_ before it connects the caller. TearDown closes the caller, ends
// the loop, joins the thread, destroys the peer and only then stops the daemon. The list of
// unanswered calls and their count are used from both threads, so mutex_ guards them.
constexpr const char* kPeerPath = "/test/Peer";
constexpr const char* kPeerInterface = "test.Peer";
// A name the peer owns besides its unique one.
constexpr const char* kPeerName = "test.Peer.Owned";
// A name the bus would start a program for.
constexpr const char* kActivatableName = "test.Activatable";

// Has to be built on the thread that will serve it, since GDBus delivers method calls to the
// context that was the thread's default at registration.
class BusPeer {
public:
    explicit BusPeer(const std::string& address) {
        connection_ = Connect(address);
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
        // The object's address goes along as user data, so a peer must stay where it is.
        // Registering before the name is requested means a caller who finds the name also finds
        // the object.
        g_dbus_connection_register_object(connection_, kPeerPath, node_->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kPeerName, 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    ~BusPeer() {
        // Returning a value uses up an invocation, so this also frees the calls still unanswered.
        answerAll();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // GLib's own connect, so that the fixture does not rest on what it tests.
    static GDBusConnection* Connect(const std::string& address) {
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    const char* name() const { return g_dbus_connection_get_unique_name(connection_); }
    // The Wait calls received so far.
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void answerAll() {
        std::lock_guard lock(mutex_);
        for (GDBusMethodInvocation* call : waiting_)
            g_dbus_method_invocation_return_value(call, g_variant_new("(s)", "answered"));
        // The invocations are spent; the destructor calls this method again and must not meet them
        // twice.
        waiting_.clear();
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='test.Peer'>"
        "<method name='Wait'><arg type='s' direction='out'/></method>"
        "<method name='Echo'><arg type='ay' direction='in'/><arg type='ay' direction='out'/>"
        "</method></interface></node>";

    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
        if (g_strcmp0(method, "Echo") == 0) {
            // The input and the output are both (ay), so the parameters can go back as they came.
            g_dbus_method_invocation_return_value(invocation, parameters);
            return;
        }
        auto* peer = static_cast<BusPeer*>(self);
        std::lock_guard lock(peer->mutex_);
        // Counted and stored under one lock: a test that sees the count rise can call answerAll()
        // at once and reach that call.
        ++peer->received_;
        peer->waiting_.push_back(invocation);
    }

    GDBusConnection* connection_;
    GDBusNodeInfo* node_;
    std::mutex mutex_;
    std::size_t received_ = 0;
    std::vector<GDBusMethodInvocation*> waiting_;
};

class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        services_ = pattern;
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the daemon starts.
        std::ofstream(services_ + "/activatable.service")
            << "[D-BUS Service]\nName=" << kActivatableName << "\nExec=/bin/false\n";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_add_service_dir(bus_, services_.c_str());
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        served_ = std::async(std::launch::async, [this] {
            GMainContext* context = g_main_context_new();
            // Pushed before the peer is built; otherwise its calls would go to the global default
            // context, which nobody runs here.
            g_main_context_push_thread_default(context);
            peer_ = std::make_unique<BusPeer>(address_);
            loop_ = g_main_loop_new(context, FALSE);
            // Set after peer_ and loop_ are assigned, so the test's thread sees both once its wait
            // returns.
            started_.set_value();
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        started_.get_future().wait();
        caller_ = BusPeer::Connect(address_);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at its assertion, and then there is no bus to take
        // down.
        if (bus_ == nullptr) return;
        g_dbus_connection_close_sync(caller_, nullptr, nullptr);
        g_object_unref(caller_);
        g_main_loop_quit(loop_);
        // Waits for the thread to end, so nothing is still using the peer when it is destroyed
        // here.
        served_.get();
        peer_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        // rmdir removes only an empty directory, so the service file goes first.
        std::remove((services_ + "/activatable.service").c_str());
        ::rmdir(services_.c_str());
    }

    std::string services_;
    GTestDBus* bus_ = nullptr;
    std::string address_;
    std::unique_ptr<BusPeer> peer_;
    GMainLoop* loop_ = nullptr;
    std::promise<void> started_;
    std::future<void> served_;
    GDBusConnection* caller_ = nullptr;
};

} // namespace halvo::test
