// A lock between processes of one session: a well-known name owned on its
// bus, which the bus frees when its owner ends, however it ends.
#pragma once

#include "../Keychain.h"

#include <gio/gio.h>
#include <memory>
#include <string>

namespace halvo::keychain::secret_service {

// Waits up to a minute for the name to be free and owns it; none when the name
// is not a well-known name, the bus does not answer or the time ran out.
std::unique_ptr<KeychainLock> OwnName(GDBusConnection* bus, const std::string& name);

} // namespace halvo::keychain::secret_service
