#include "Approve.h"

#include "../Base64.h"
#include "../Challenge.h"
#include "../Json.h"
#include "../Text.h"
#include "../Utf.h"
#include "Secrets.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace halvo::keychain {

namespace {

constexpr std::size_t kMaxReasonUnits = 200;
constexpr std::size_t kMaxMessageBytes = 4096;

double Timeout(const json::Value* t) {
    double seconds = 60;
    if (t != nullptr && t->type == json::Type::Number)
        seconds = t->number;
    else if (t != nullptr && t->type == json::Type::Boolean)
        seconds = t->boolean ? 1 : 0;
    return seconds < 5 ? 5 : seconds > 120 ? 120 : seconds;
}

// A key that could not be checked now is no invalid key: the host would
// replace a key it registered.
bool OpensNoKey(Refusal refusal) {
    return refusal == Refusal::NotThisMachine || refusal == Refusal::NoHardware;
}

// Why the person's confirmation gave no signature, as the reply names it.
const char* NoSignatureCode(Refusal refusal) {
    switch (refusal) {
    case Refusal::Cancelled:
        return "cancelled";
    case Refusal::Failed:
        return "failed";
    case Refusal::LockedOut:
        return "locked_out";
    case Refusal::NotEnrolled:
        return "not_enrolled";
    case Refusal::NoReader:
        return "no_hardware";
    default:
        return "key_invalid";
    }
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

int Confirm(Broker& broker, const CheckedRequest& request, std::span<const std::uint8_t> message,
            const std::string& reason, double timeout) {
    if (!IsTaskPermissionChallenge(message))
        return Refuse(broker.out, "not a task-permission challenge");

    OSStatus status = errSecSuccess;
    std::optional<Bytes> tokenData = ReadItemData(broker, request.service, request.account, status);
    if (!tokenData) {
        if (status == errSecItemNotFound)
            Fail(broker.out, "no_key", status, "no approval key");
        else
            FailStatus(broker.out, status);
        return kExitProcessed;
    }

    // The timer's action owns its share of the deadline: it may run after
    // this function has returned, up to the end of the process.
    auto deadline = std::make_shared<Deadline>();
    bool timed = broker.timer.dispatchAfter(
        std::chrono::nanoseconds(static_cast<std::int64_t>(timeout * 1e9)),
        [deadline] { deadline->pass(); });
    // A prompt that nothing would end must not be shown: no signature then.
    if (!timed) {
        Fail(broker.out, "failed", 0, "the person did not confirm");
        return kExitProcessed;
    }

    Answered<OpenedKey> opened = broker.approvalKeys.publicKey(*tokenData);
    if (!opened.value) {
        if (!OpensNoKey(opened.refusal)) return FailStatus(broker.out, errSecNotAvailable);
        Fail(broker.out, "key_invalid", 0, "the approval key could not be opened");
        return kExitProcessed;
    }
    std::optional<std::uint32_t> notice;
    if (opened.value->kind == ApprovalKind::Biometric)
        notice = ShowScanNotice(broker, reason, timeout);
    Answered<Bytes> signature = broker.approvalKeys.sign(*tokenData, message, reason, *deadline);
    if (notice) broker.notifications.close(*notice);

    if (signature.value) {
        Reply(broker.out, {{"ok", true}, {"signature_b64", Base64Encode(*signature.value)}});
        return kExitProcessed;
    }
    if (deadline->passed()) {
        Fail(broker.out, "timed_out", 0, "the person did not confirm");
        return kExitProcessed;
    }
    // Failures of the key hardware rather than of the person: answered as
    // the keychain's own statuses.
    if (signature.refusal == Refusal::TryAgain) return FailStatus(broker.out, errSecNotAvailable);
    if (signature.refusal == Refusal::CallerRefused)
        return FailStatus(broker.out, errSecAuthFailed);
    Fail(broker.out, NoSignatureCode(signature.refusal), 0, "the person did not confirm");
    return kExitProcessed;
}

} // namespace

int Approve(Broker& broker, const CheckedRequest& request) {
    auto message = DecodedBytes(request.members.find(u"message_b64"), kMaxMessageBytes);
    if (!message) return Refuse(broker.out, "message_b64 is missing or invalid");
    const json::Value* reason = request.members.find(u"reason");
    if (!PlainText(reason, kMaxReasonUnits)) return Refuse(broker.out, "reason is invalid");
    return Confirm(broker, request, *message, ToUtf8(reason->string),
                   Timeout(request.members.find(u"timeout_s")));
}

} // namespace halvo::keychain
