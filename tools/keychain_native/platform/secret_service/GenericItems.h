// The broker's items on the Secret Service: generic passwords with the
// attributes service and account, as secret-tool stores them.
#pragma once

#include "../Keychain.h"
#include "GlibOwnership.h"

#include <cstdint>
#include <libsecret/secret.h>
#include <span>

namespace halvo::keychain::secret_service {

// The generic-password schema that secret-tool and other programs use; new
// items carry its name.
const SecretSchema* GenericSchema();

// The same attributes without the schema's name: secret-tool stores items
// without one, and the service may or may not fill in the generic name.
const SecretSchema* GenericSchemaAnyName();

// A found item is a generic password when it names the generic schema or none.
bool IsGenericItem(SecretItem* item);

// The query's service and account, borrowed from it.
HashTablePtr AttributesOf(const ItemQuery& query);

// The bytes as a secret, copied into libsecret's locked memory, which is
// wiped when freed.
ValuePtr ValueOf(std::span<const std::uint8_t> data);

inline SecretItem* ItemAt(GList* link) {
    return static_cast<SecretItem*>(link->data);
}

// The first found item that can be read without an unlock; none when there
// is none, and then whether a locked one was found.
SecretItem* FirstUnlocked(const ItemList& items, bool& lockedFound);

} // namespace halvo::keychain::secret_service
