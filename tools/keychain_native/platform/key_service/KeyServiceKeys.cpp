#include "KeyServiceKeys.h"

#include "key_service/Protocol.h"

#include <memory>
#include <set>

namespace halvo::keychain::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

// The bus's answers that no key service is there to ask.
bool NoService(const std::string& error) {
    return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           error.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Busy, or no answer in time or at all: the same call may succeed later.
bool TryAgain(const std::string& error) {
    static const std::set<std::string> kTransient = {
        protocol::error::kBusy,
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",
        "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.LimitsExceeded",
    };
    return error.empty() || kTransient.contains(error);
}

} // namespace

// Only the service's word that the data is no key of this machine and user
// lets the broker replace the stored key.
Refusal KeyRefusal(const std::string& error) {
    if (error == protocol::error::kInvalidKey) return Refusal::NotThisMachine;
    if (error == protocol::error::kNoTpm || NoService(error)) return Refusal::NoHardware;
    return Refusal::TryAgain;
}

// A key the service no longer uses (its fingers changed, another TPM) does
// not sign.
Refusal SignatureRefusal(const std::string& error) {
    if (error == protocol::error::kCancelled || error == protocol::error::kDismissed)
        return Refusal::Cancelled;
    if (error == protocol::error::kRefused) return Refusal::Failed;
    if (error == protocol::error::kNotEnrolled) return Refusal::NotEnrolled;
    if (error == protocol::error::kNoReader) return Refusal::NoReader;
    if (error == protocol::error::kNotAllowed) return Refusal::CallerRefused;
    if (TryAgain(error)) return Refusal::TryAgain;
    return Refusal::KeyUnusable;
}

Confirmations KeyServiceKeys::confirmations() {
    const ServiceStatus& status = client_.status();
    Biometry biometry = status.biometry == protocol::kBiometryAvailable     ? Biometry::Available
                        : status.biometry == protocol::kBiometryNotEnrolled ? Biometry::NotEnrolled
                                                                            : Biometry::NoHardware;
    return {status.presence, biometry, status.keys};
}

std::optional<NewKey> KeyServiceKeys::create(ApprovalKind kind) {
    Answer<Created> created = client_.createKey(
        kind == ApprovalKind::Biometric ? protocol::kBiometric : protocol::kPresence);
    if (!created.value) return std::nullopt;
    return NewKey{std::move(created.value->tokenData), std::move(created.value->publicKey)};
}

Answered<OpenedKey> KeyServiceKeys::publicKey(std::span<const std::uint8_t> tokenData) {
    Answer<Opened> opened = client_.publicKey(tokenData);
    if (!opened.value) return {std::nullopt, KeyRefusal(opened.error)};
    return {OpenedKey{std::move(opened.value->publicKey), opened.value->kind == protocol::kBiometric
                                                              ? ApprovalKind::Biometric
                                                              : ApprovalKind::Presence}};
}

Answered<Bytes> KeyServiceKeys::sign(std::span<const std::uint8_t> tokenData,
                                     std::span<const std::uint8_t> message,
                                     const std::string& reason, Deadline& deadline) {
    // The deadline may pass after the call is over: the cancel owns its call.
    auto pending = std::make_shared<PendingSignature>();
    deadline.onPass([pending] { pending->cancel(); });
    Answer<Bytes> signature = client_.sign(tokenData, message, reason, *pending);
    if (signature.value) return {std::move(signature.value)};
    return {std::nullopt, SignatureRefusal(signature.error)};
}

} // namespace halvo::keychain::key_service
