// Connections of one owner's own: one that reaches the test's bus, and one
// that gives up on a socket that takes the connection and never says a word.
#include "dbus/Connection.h"
#include "dbus/Names.h"
#include "private_bus.h"

#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvo::dbus {
namespace {

using namespace std::chrono_literals;

// Exercises Connect, the ownership held by a Connection, and SessionBusAddress. The first two
// tests use the bus and peer that PrivateBusTest starts, the third makes a bare Unix socket, and
// the last only changes an environment variable and reads the answer. Each Connect gets a
// deadline: ten seconds where a bus answers, 200 milliseconds where nothing will.
class ConnectionTest : public test::PrivateBusTest {};

TEST_F(ConnectionTest, ReachesABusThatAnswers) {
    Connection connection = Connect(address_, 10s);
    ASSERT_TRUE(connection);
    // GLib turns this on for the shared connections of g_bus_get, and losing the bus then ends the
    // whole process; here it must be off.
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(connection.get()));
    EXPECT_TRUE(NameHasOwner(connection.get(), peer_->name(), 10s));
}

TEST_F(ConnectionTest, AMoveLeavesOneOwner) {
    Connection first = Connect(address_, 10s);
    ASSERT_TRUE(first);
    GDBusConnection* bus = first.get();
    Connection second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), bus);
    // release() hands over the reference without closing the connection, so the test has to unref
    // the pointer itself.
    GDBusConnection* released = second.release();
    EXPECT_FALSE(second);
    EXPECT_EQ(released, bus);
    EXPECT_FALSE(g_dbus_connection_is_closed(released));
    g_object_unref(released);
}

// The socket's backlog completes the connection; nobody ever accepts it.
TEST(SilentBusTest, AnAddressThatNeverAnswersEndsAtTheDeadline) {
    char directory[] = "/tmp/halvo-silent-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    std::string path = std::string(directory) + "/bus";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // The braces zeroed the struct and the copy stops one byte short of the array, so the path
    // stays terminated; std::string::copy adds no null.
    path.copy(name.sun_path, sizeof name.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    Connection connection = Connect("unix:path=" + path, 200ms);
    EXPECT_FALSE(connection);

    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(directory);
}

struct SessionAddressCase {
    const char* value; // nullptr: unset
    std::optional<std::string> address;
};

// Only an address GLib can use and that names a bus that already runs.
TEST(SessionBusAddressTest, TakesOnlyABusThatRuns) {
    // A list is passed on whole, but one autolaunch entry rules it out, even behind a usable path.
    const SessionAddressCase cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
        {"unix:path=/a;tcp:host=localhost,port=1", "unix:path=/a;tcp:host=localhost,port=1"},
        {"autolaunch:", std::nullopt},
        {"unix:path=/a;autolaunch:scope=x", std::nullopt},
        {"not an address", std::nullopt},
        {"unix:path=/\xff", std::nullopt},
    };
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied, because the pointer from getenv may not outlive the setenv and unsetenv calls in the
    // loop.
    std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    for (const SessionAddressCase& one : cases) {
        if (one.value == nullptr)
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", one.value, 1);
        EXPECT_EQ(SessionBusAddress(), one.address) << (one.value ? one.value : "(unset)");
    }
    if (kept)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kept->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
} // namespace halvo::dbus
