// A private connection to a message bus that gives up after a while, where
// GLib's shared one would wait for ever on a bus that never answers.
#pragma once

#include <gio/gio.h>
#include <string>

namespace halvo::keychain::dbus {

// The connection, or null when the bus did not answer within timeoutMs.
GDBusConnection* ConnectToBus(const std::string& address, int timeoutMs);

} // namespace halvo::keychain::dbus
