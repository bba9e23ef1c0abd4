// The broker's items on the Secret Service: generic passwords with the
// attributes service and account, as secret-tool stores them.
#pragma once

#include "../Keychain.h"
#include "GlibOwnership.h"

#include <cstdint>
#include <libsecret/secret.h>
#include <span>
#include <string>
#include <vector>

namespace halvo::keychain::secret_service {

// An item is a generic password when its properties (the Item interface's,
// a{sv}) name the generic schema or none: secret-tool stores items without
// one, and the service may or may not fill in the generic name.
bool IsGenericItem(GVariant* properties);

// Whether the properties say the item is locked; a service that leaves the
// property out has it unlocked, as libsecret reads it.
bool IsLockedItem(GVariant* properties);

// The query's service and account as a search's attributes (a{ss}), floating.
GVariant* SearchAttributesOf(const ItemQuery& query);

// A new item's properties, as CreateItem takes them: its label, and the
// query's attributes under the name of the generic-password schema that
// secret-tool and other programs use.
HashTablePtr NewItemProperties(const ItemQuery& query, const std::string& label);

// The bytes as a secret, copied into libsecret's locked memory, which is
// wiped when freed.
ValuePtr ValueOf(std::span<const std::uint8_t> data);

// An item of the query that a search found: its object and whether it is locked.
struct FoundItem {
    std::string path;
    bool locked = false;
};
using FoundItems = std::vector<FoundItem>;

// The first found item that can be read without an unlock; none when there
// is none, and then whether a locked one was found.
const FoundItem* FirstUnlocked(const FoundItems& items, bool& lockedFound);

} // namespace halvo::keychain::secret_service
