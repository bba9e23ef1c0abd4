// Keychain items and the keychain's status.
#pragma once

#include "../Wiping.h"
#include "Authentication.h"
#include "Status.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace halvo::keychain {

// The query that every item call starts from (built by BaseQuery). Names are
// UTF-8, except that an unpaired surrogate the request carried is kept in its
// three-byte generalised form; a backend that can only store strict UTF-8
// must answer errSecParam for such a name rather than alter it.
struct ItemQuery {
    std::string service;
    std::string account;
    bool useDataProtectionKeychain = false; // false: the file-based (login) keychain
    bool authenticationUIFail = true;       // fail instead of prompting
    std::shared_ptr<AuthenticationContext> authenticationContext;
};

// The attributes an update replaces; an absent label stays as it is.
struct ItemUpdate {
    std::span<const std::uint8_t> data;
    std::optional<std::string> label;
};

// A reference to a keychain; released when destroyed.
class KeychainRef {
public:
    virtual ~KeychainRef() = default;
};

// Held while one copy of the broker reads, makes and stores what another
// copy must not make at the same time; released when destroyed.
class KeychainLock {
public:
    virtual ~KeychainLock() = default;
};

// Bit of the keychain status that is set while the keychain is unlocked.
constexpr std::uint32_t kSecUnlockStateStatus = 1;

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

    virtual OSStatus copyDefault(std::unique_ptr<KeychainRef>& keychain) = 0;
    virtual OSStatus getStatus(const KeychainRef& keychain, std::uint32_t& status) = 0;

    // Takes the lock of that name (a D-Bus well-known name) once no other
    // process holds it, waiting a bounded time. None: the keychain has no
    // such lock, or it could not be had in that time.
    virtual std::unique_ptr<KeychainLock> lock(const std::string&) { return nullptr; }

    // Switched off once at start-up: from then on no keychain call prompts.
    virtual void setUserInteractionAllowed(bool allowed) = 0;
};

} // namespace halvo::keychain
