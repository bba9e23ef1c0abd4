#include "Approve.h"

#include "../Base64.h"
#include "../Json.h"
#include "ApprovalKey.h"
#include "Secrets.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace halvo::keychain {

namespace {

bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message) {
    auto challenge = json::Parse(message);
    if (!challenge || challenge->type != json::Type::Object) return false;
    const json::Value* purpose = challenge->find(u"purpose");
    return purpose != nullptr && purpose->isString(u"halvo.task-permission.v1");
}

std::string AuthenticationErrorCode(long code) {
    switch (code) {
    case LAErrorAppCancel:
    case LAErrorSystemCancel:
    case LAErrorUserFallback:
    case LAErrorUserCancel:
        return "cancelled";
    case LAErrorBiometryLockout:
        return "locked_out";
    case LAErrorBiometryNotEnrolled:
        return "not_enrolled";
    case LAErrorBiometryNotAvailable:
        return "no_hardware";
    default:
        return "failed";
    }
}

std::string SigningErrorCode(bool timedOut, const std::optional<PlatformError>& error) {
    if (timedOut) return "timed_out";
    if (error && error->domain == ErrorDomain::LAErrorDomain)
        return AuthenticationErrorCode(error->code);
    long code = error ? error->code : 0;
    if (code == errSecUserCanceled) return "cancelled";
    if (code == errSecAuthFailed) return "failed";
    return "key_invalid";
}

// Failures of the key hardware rather than of the person: answered as the
// keychain's own statuses.
std::optional<OSStatus> HardwareStatus(const std::optional<PlatformError>& error) {
    if (!error || error->domain != ErrorDomain::Keychain) return std::nullopt;
    if (error->code == errSecNotAvailable) return errSecNotAvailable;
    if (error->code == errSecMissingEntitlement) return errSecAuthFailed;
    return std::nullopt;
}

// The person learns from the notice what a touch of the reader approves: the
// scan itself shows nothing.
std::optional<std::uint32_t> ShowScanNotice(Broker& broker, const std::string& reason,
                                            double timeout) {
    return broker.notifications.show(
        {"Halvo Brenn", "Halvo Brenn asks you to approve",
         reason + "\n\nTouch the fingerprint reader to approve.",
         std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000))});
}

} // namespace

int Approve(Broker& broker, const std::string& service, const std::string& account,
            std::span<const std::uint8_t> message, const std::string& reason, double timeout) {
    if (!IsTaskPermissionChallenge(message)) {
        Fail(broker.out, "invalid_request", 0, "not a task-permission challenge");
        return kExitInvalid;
    }

    OSStatus status = errSecSuccess;
    std::optional<Bytes> tokenData = ReadItemData(broker, service, account, status);
    if (!tokenData) {
        if (status == errSecItemNotFound)
            Fail(broker.out, "no_key", status, "no approval key");
        else
            FailStatus(broker.out, status);
        return kExitProcessed;
    }

    auto context = broker.authentication.newContext();
    context->setLocalizedReason(reason);
    context->setTouchIDAuthenticationAllowableReuseDuration(0);

    // The action owns its share of the flag and the context: it may run after
    // this function has returned, up to the end of the process.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    bool timed = broker.timer.dispatchAfter(
        std::chrono::nanoseconds(static_cast<std::int64_t>(timeout * 1e9)), [timedOut, context] {
            timedOut->store(true);
            context->invalidate();
        });
    // A prompt that nothing would end must not be shown: no signature then.
    if (!timed) {
        Fail(broker.out, "failed", 0, "the person did not confirm");
        return kExitProcessed;
    }

    SignatureResult result;
    {
        RestoredKey restored = RestoreKey(broker, *tokenData, context);
        if (!restored.key) {
            if (restored.failure == NoKey::Unavailable)
                return FailStatus(broker.out, errSecNotAvailable);
            Fail(broker.out, "key_invalid", 0, "the approval key could not be opened");
            return kExitProcessed;
        }
        std::optional<std::uint32_t> notice;
        if (broker.keys.accessControlFlags(*restored.key) == kSecAccessControlBiometryCurrentSet)
            notice = ShowScanNotice(broker, reason, timeout);
        result = broker.keys.createSignature(*restored.key, message);
        if (notice) broker.notifications.close(*notice);
    }
    if (result.signature) {
        Reply(broker.out, {{"ok", true}, {"signature_b64", Base64Encode(*result.signature)}});
        return kExitProcessed;
    }
    if (!timedOut->load())
        if (std::optional<OSStatus> hardware = HardwareStatus(result.error))
            return FailStatus(broker.out, *hardware);
    Fail(broker.out, SigningErrorCode(timedOut->load(), result.error), 0,
         "the person did not confirm");
    return kExitProcessed;
}

} // namespace halvo::keychain
