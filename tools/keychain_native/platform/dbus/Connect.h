// A private connection to a message bus that gives up after a while, where
// GLib's shared one would wait for ever on a bus that never answers.
#pragma once

#include <gio/gio.h>
#include <optional>
#include <string>

namespace halvo::keychain::dbus {

// The connection, or null when the bus did not answer within timeoutMs.
GDBusConnection* ConnectToBus(const std::string& address, int timeoutMs);

// The address DBUS_SESSION_BUS_ADDRESS names; none when it is unset, is not
// an address GLib can use, or could only be served by launching a bus of its
// own: no bus is ever launched to stand in for a missing one.
std::optional<std::string> SessionBusAddress();

} // namespace halvo::keychain::dbus
