// Connections of one owner's own to a message bus. The broker's give up after
// a while, where GLib's shared one would wait for ever on a bus that never
// answers; none of them ends the process when its bus goes away.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvo::dbus {

// Closed and released when it goes.
class Connection {
public:
    Connection() = default;
    explicit Connection(GDBusConnection* connection) : connection_(connection) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    GDBusConnection* get() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }
    // Hands the reference to an owner that only ever releases it.
    GDBusConnection* release();

private:
    GDBusConnection* connection_ = nullptr;
};

// Empty when the bus did not answer within `deadline`. The handshake runs on
// a main context of its own.
Connection Connect(const std::string& address, std::chrono::milliseconds deadline);

// The system bus, within `deadline`.
Connection ConnectToSystemBus(std::chrono::milliseconds deadline);

// The system bus of the service that serves it: waits as long as the bus
// takes, and the connection's own signals come on the calling thread's
// default context. `why` says what failed.
Connection ConnectToSystemBus(std::string* why = nullptr);

// The address DBUS_SESSION_BUS_ADDRESS names; none when it is unset, is not
// an address GLib can use, or could only be served by launching a bus of its
// own: no bus is ever launched to stand in for a missing one.
std::optional<std::string> SessionBusAddress();

// The bus SessionBusAddress() names, within `deadline`.
Connection ConnectToSessionBus(std::chrono::milliseconds deadline);

} // namespace halvo::dbus
