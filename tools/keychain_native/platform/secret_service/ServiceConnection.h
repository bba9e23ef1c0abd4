// The Secret Service on the session bus, reached over a connection of the
// broker's own (lib/dbus) that is checked before libsecret uses it: a
// broken or hostile bus, or one on which the service does not run, answers
// at once rather than keeping the broker waiting or starting the service.
#pragma once

#include "../Keychain.h"
#include "GenericItems.h"
#include "GlibOwnership.h"

#include <libsecret/secret.h>
#include <optional>
#include <string>

namespace halvo::keychain::secret_service {

// Reaching the bus and asking whether the service runs.
constexpr int kReachTimeoutMs = 1000;
// Any one call on the service; libsecret's own default is 25 seconds.
constexpr int kCallTimeoutMs = 5000;

// D-Bus carries only strict UTF-8 without NUL; a name in the broker's WTF-8
// form (an unpaired surrogate) is refused rather than turned into another name.
bool IsBusText(const std::string& text);

class ServiceConnection {
public:
    // GLib and libsecret report their complaints through the GLib log, which
    // is silenced: the broker writes nothing but its reply.
    ServiceConnection();

    // Reaches the service on the bus DBUS_SESSION_BUS_ADDRESS names, the
    // first time; later calls answer as the first did.
    OSStatus open();

    // Valid after open() succeeded.
    SecretService* service() const { return service_.get(); }
    GDBusConnection* bus() const { return bus_.get(); }

    // Whether a search also opens the session, for a call that reads or
    // writes a secret: the service agrees on the key while it searches.
    enum class Session { Later, Alongside };

    // What every item call starts with: names the bus can carry, the service
    // reached, and every generic-password item of the query's service and
    // account, locked or not.
    OSStatus find(const ItemQuery& query, FoundItems& items, Session session = Session::Later);

    // The login keychain: the collection behind the alias "default", and
    // whether it is locked.
    OSStatus defaultCollection(std::string& path, bool& locked);

    // The session secrets travel in, opened before a secret is read or
    // written: kwalletd5 refuses a key that libsecret wrote one byte short
    // (about one session in 128), and a new session has a new key. Opening one
    // changes nothing in the keychain, so it is asked for again.
    OSStatus ensureSession();

private:
    OSStatus reach();

    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<SecretService> service_;
    std::optional<OSStatus> status_;
    // How the session that find() opened alongside went, until ensureSession() takes it.
    std::optional<ErrorPtr> sessionOpened_;
};

} // namespace halvo::keychain::secret_service
