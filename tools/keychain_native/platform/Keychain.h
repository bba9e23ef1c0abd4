// Keychain items and the keychain's status.
#pragma once

#include "../Wiping.h"
#include "Status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo::keychain {

// The item every item call names. Names are UTF-8, except that an unpaired
// surrogate the request carried is kept in its three-byte generalised form; a
// backend that can only store strict UTF-8 must answer errSecParam for such a
// name rather than alter it.
struct ItemQuery {
    std::string service;
    std::string account;
};

// The attributes an update replaces; an absent label stays as it is.
struct ItemUpdate {
    std::span<const std::uint8_t> data;
    std::optional<std::string> label;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Item lookups, one item at most. With data: the item's bytes when the
    // result is a data object, else none (still with status 0).
    virtual OSStatus copyMatchingData(const ItemQuery& query, std::optional<Bytes>& data) = 0;
    // With attributes: the result is released unread.
    virtual OSStatus copyMatchingAttributes(const ItemQuery& query) = 0;
    // errSecDuplicateItem when an item with the same service and account exists.
    virtual OSStatus add(const ItemQuery& query, std::span<const std::uint8_t> data,
                         const std::string& label) = 0;
    virtual OSStatus update(const ItemQuery& query, const ItemUpdate& changes) = 0;
    // errSecItemNotFound when no item matches.
    virtual OSStatus remove(const ItemQuery& query) = 0;

    // errSecNoSuchKeychain when there is no default (login) keychain.
    virtual OSStatus defaultKeychainStatus(bool& unlocked) = 0;

    // Switched off once at start-up: from then on no keychain call prompts.
    virtual void setUserInteractionAllowed(bool allowed) = 0;
};

} // namespace halvo::keychain
