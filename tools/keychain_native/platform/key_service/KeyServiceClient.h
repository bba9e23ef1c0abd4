// The broker's side of the key service on the system bus: the approval keys
// and their confirmations live in that service, never in the broker.
#pragma once

#include "Wiping.h"
#include "dbus/Connection.h"
#include "dbus/PendingCall.h"
#include "platform/Status.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvo::keychain::key_service {

struct ServiceStatus {
    bool keys = false;     // a TPM makes keys
    bool presence = false; // polkit can ask the person
    std::string biometry;  // "available", "not_enrolled", "no_reader"
};

struct Created {
    Bytes tokenData;
    Bytes publicKey;
};

struct Opened {
    Bytes publicKey;
    std::string kind; // "presence" or "biometric"
};

// An answer of the service: the value, or the error's name after ".Error."
// (empty when the service could not be reached).
template <class T> struct Answer {
    std::optional<T> value;
    std::string error;
};

// One signature call in flight, which cancel() ends from any thread.
class PendingSignature {
public:
    PendingSignature();
    void cancel();

private:
    friend class KeyServiceClient;
    halvo::dbus::PendingCall call_;
};

class KeyServiceClient {
public:
    KeyServiceClient() = default;
    ~KeyServiceClient();
    KeyServiceClient(const KeyServiceClient&) = delete;
    KeyServiceClient& operator=(const KeyServiceClient&) = delete;

    // Asked once per run; no service: nothing is available.
    const ServiceStatus& status();
    Answer<Created> createKey(const std::string& kind);
    Answer<Opened> publicKey(std::span<const std::uint8_t> tokenData);
    // Blocks while the person is asked.
    Answer<Bytes> sign(std::span<const std::uint8_t> tokenData,
                       std::span<const std::uint8_t> message, const std::string& reason,
                       PendingSignature& pending);

private:
    GDBusConnection* bus();

    std::mutex mutex_;
    bool connected_ = false;
    halvo::dbus::Connection bus_;
    std::optional<ServiceStatus> status_;
};

} // namespace halvo::keychain::key_service
