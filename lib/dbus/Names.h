// What the message bus itself says about names; asking starts nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;

namespace halvo::dbus {

// A method of the bus itself (org.freedesktop.DBus), which starts no service:
// its reply, owned by the caller, or none when the bus refused or did not
// answer in time. Floating parameters are taken.
GVariant* AskBus(GDBusConnection* bus, const char* method, GVariant* parameters,
                 const GVariantType* replyType, std::chrono::milliseconds timeout);

// Whether a name has an owner now; false when the bus does not answer.
bool NameHasOwner(GDBusConnection* bus, const std::string& name, std::chrono::milliseconds timeout);

// The unique name of the connection that owns a name now.
std::optional<std::string> NameOwner(GDBusConnection* bus, const std::string& name,
                                     std::chrono::milliseconds timeout);

// Whether the bus would start a service for the name on demand.
bool IsActivatable(GDBusConnection* bus, const std::string& name,
                   std::chrono::milliseconds timeout);

} // namespace halvo::dbus
