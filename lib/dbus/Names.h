// What the message bus itself says about names; asking starts nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvo::dbus {

// Whether a name has an owner now; false when the bus does not answer.
bool NameHasOwner(GDBusConnection* bus, const std::string& name, std::chrono::milliseconds timeout);

// The unique name of the connection that owns a name now.
std::optional<std::string> NameOwner(GDBusConnection* bus, const std::string& name,
                                     std::chrono::milliseconds timeout);

// Whether the bus would start a service for the name on demand.
bool IsActivatable(GDBusConnection* bus, const std::string& name,
                   std::chrono::milliseconds timeout);

} // namespace halvo::dbus
