// What the Secret Service's errors and outcomes are in the keychain port's
// statuses.
#pragma once

#include "../Status.h"
#include "GenericItems.h"

#include <libsecret/secret.h>

namespace halvo::keychain::secret_service {

constexpr OSStatus errSecInternalComponent = -2070;

// The status of a failed call; a prompt the service dismissed (when a
// service is given) makes it one that needs the person.
OSStatus StatusOf(const GError* error, SecretService* service);

// Items were looked for, and none can be read without an unlock.
OSStatus NoUnlockedItem(bool lockedFound);

// Whether every found item may be changed: there is one, and none is locked.
OSStatus AllUnlocked(const FoundItems& items);

} // namespace halvo::keychain::secret_service
