// The approval keys: hardware-bound P-256 keys, of which the broker holds the
// token data only, and the confirmation of the person that each signature needs.
#pragma once

#include "../Wiping.h"
#include "Deadline.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo::keychain {

// What confirms a key's use: a fingerprint scan, or the person's presence
// (a password prompt).
enum class ApprovalKind { Biometric, Presence };

// Why no key or no signature came.
enum class Refusal {
    TryAgain,       // busy, or no answer in time: the same call may succeed later
    NotThisMachine, // the token data is no key of this machine and user
    NoHardware,     // no usable key hardware now
    CallerRefused,  // this program may not use the key
    Cancelled,      // ended before the person answered, or by the person
    Failed,         // the person did not confirm (a wrong password, no match)
    LockedOut,      // too many failed scans
    NotEnrolled,    // no finger enrolled
    NoReader,       // no fingerprint reader
    KeyUnusable,    // anything else: the key does not sign
};

// A value, or why there is none.
template <class T> struct Answered {
    std::optional<T> value;
    Refusal refusal = Refusal::KeyUnusable; // when there is no value
};

struct NewKey {
    Bytes tokenData;
    Bytes publicKey; // 65 bytes: 0x04, X, Y; empty when it could not be read
};

struct OpenedKey {
    Bytes publicKey; // as NewKey's
    ApprovalKind kind = ApprovalKind::Presence;
};

enum class Biometry { Available, LockedOut, NotEnrolled, NoHardware };

// What could confirm an approval now.
struct Confirmations {
    bool presence = false;
    Biometry biometry = Biometry::NoHardware;
    bool keys = false; // the hardware makes keys now
};

class ApprovalKeys {
public:
    virtual ~ApprovalKeys() = default;

    // Asked without prompting.
    virtual Confirmations confirmations() = 0;
    // None when the hardware made no key.
    virtual std::optional<NewKey> create(ApprovalKind kind) = 0;
    // Opens the key the token data holds, without using it.
    virtual Answered<OpenedKey> publicKey(std::span<const std::uint8_t> tokenData) = 0;
    // The DER ECDSA signature over SHA-256 of the message, once the person
    // confirmed; the reason is shown where the confirmation shows anything.
    // Blocks until they answer or the deadline ends the wait.
    virtual Answered<Bytes> sign(std::span<const std::uint8_t> tokenData,
                                 std::span<const std::uint8_t> message, const std::string& reason,
                                 Deadline& deadline) = 0;
};

} // namespace halvo::keychain
