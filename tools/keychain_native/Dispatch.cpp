#include "Dispatch.h"

#include "Base64.h"
#include "Text.h"
#include "Utf.h"
#include "ops/Approve.h"
#include "ops/Biometry.h"
#include "ops/Secrets.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace halvo::keychain {

namespace {

constexpr std::size_t kMaxAccountUnits = 256;
constexpr std::size_t kMaxLabelUnits = 128;
constexpr std::size_t kMaxReasonUnits = 200;
constexpr std::size_t kMaxSecretBytes = 16384;
constexpr std::size_t kMaxMessageBytes = 4096;

// "v" as a 32-bit integer with the fraction dropped; true and false count as
// 1 and 0. None for any other type and for numbers outside the 32-bit range.
std::optional<std::int32_t> ProtocolVersion(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->type == json::Type::Boolean) return v->boolean ? 1 : 0;
    if (v->type != json::Type::Number) return std::nullopt;
    double whole = std::trunc(v->number);
    if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
          whole <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(whole);
}

double Timeout(const json::Value* t) {
    double seconds = 60;
    if (t != nullptr && t->type == json::Type::Number)
        seconds = t->number;
    else if (t != nullptr && t->type == json::Type::Boolean)
        seconds = t->boolean ? 1 : 0;
    return seconds < 5 ? 5 : seconds > 120 ? 120 : seconds;
}

// The decoded bytes of a Base64 string member holding 1 to maxBytes bytes.
std::optional<Bytes> DecodedBytes(const json::Value* value, std::size_t maxBytes) {
    if (value == nullptr || value->type != json::Type::String) return std::nullopt;
    auto bytes = Base64Decode(value->string);
    if (!bytes || bytes->empty() || bytes->size() > maxBytes) return std::nullopt;
    return bytes;
}

int RunProbe(Broker& broker, const CheckedRequest&) {
    return Probe(broker);
}

int RunBiometryStatus(Broker& broker, const CheckedRequest&) {
    return BiometryStatus(broker);
}

int RunGet(Broker& broker, const CheckedRequest& request) {
    return GetItem(broker, request.service, request.account);
}

int RunDelete(Broker& broker, const CheckedRequest& request) {
    return DeleteItem(broker, request.service, request.account);
}

// The secret, then the label or its default.
int RunSet(Broker& broker, const CheckedRequest& request) {
    auto secret = DecodedBytes(request.members.find(u"secret_b64"), kMaxSecretBytes);
    if (!secret) return Refuse(broker.out, "secret_b64 is missing or invalid");
    const json::Value* label = request.members.find(u"label");
    if (label == nullptr)
        return SetItem(broker, request.service, request.account, *secret, "Halvo Brenn");
    if (!PlainText(label, kMaxLabelUnits)) return Refuse(broker.out, "label is invalid");
    return SetItem(broker, request.service, request.account, *secret, ToUtf8(label->string));
}

int RunApprovalKey(Broker& broker, const CheckedRequest& request) {
    return ApprovalKey(broker, request.service, request.account, request.kind);
}

// The challenge, the reason, the timeout.
int RunApprove(Broker& broker, const CheckedRequest& request) {
    auto message = DecodedBytes(request.members.find(u"message_b64"), kMaxMessageBytes);
    if (!message) return Refuse(broker.out, "message_b64 is missing or invalid");
    const json::Value* reason = request.members.find(u"reason");
    if (!PlainText(reason, kMaxReasonUnits)) return Refuse(broker.out, "reason is invalid");
    return Approve(broker, request.service, request.account, *message, ToUtf8(reason->string),
                   Timeout(request.members.find(u"timeout_s")));
}

constexpr Operation kOperations[] = {
    {u"probe", Needs::Nothing, RunProbe},  {u"biometry_status", Needs::Nothing, RunBiometryStatus},
    {u"get", Needs::Item, RunGet},         {u"set", Needs::Item, RunSet},
    {u"delete", Needs::Item, RunDelete},   {u"approval_key", Needs::Kind, RunApprovalKey},
    {u"approve", Needs::Kind, RunApprove},
};

std::optional<ApprovalKind> Kind(const json::Value* kind) {
    if (kind == nullptr) return std::nullopt;
    if (kind->isString(u"biometric")) return ApprovalKind::Biometric;
    if (kind->isString(u"presence")) return ApprovalKind::Presence;
    return std::nullopt;
}

} // namespace

const Operation* FindOperation(const json::Value& op) {
    for (const Operation& operation : kOperations)
        if (op.isString(operation.name)) return &operation;
    return nullptr;
}

int Dispatch(Broker& broker, const json::Value& request) {
    if (ProtocolVersion(request.find(u"v")) != 1)
        return Refuse(broker.out, "unsupported protocol version");
    const json::Value* op = request.find(u"op");
    if (op == nullptr || op->type != json::Type::String) return Refuse(broker.out, "op is missing");
    const Operation* operation = FindOperation(*op);
    CheckedRequest checked{.members = request, .service = {}, .account = {}};
    if (operation != nullptr && operation->needs == Needs::Nothing)
        return operation->run(broker, checked);

    // An unknown op is told only after the item's names, as every op but the
    // two above names an item.
    const json::Value* service = request.find(u"service");
    if (!HalvoService(service, broker.serviceRoot))
        return Refuse(broker.out, "service is not allowed");
    const json::Value* account = request.find(u"account");
    if (!PlainText(account, kMaxAccountUnits)) return Refuse(broker.out, "account is invalid");
    if (operation == nullptr) return Refuse(broker.out, "unknown op");
    checked.service = ToUtf8(service->string);
    checked.account = ToUtf8(account->string);

    if (operation->needs == Needs::Kind) {
        auto kind = Kind(request.find(u"kind"));
        if (!kind) return Refuse(broker.out, "kind is invalid");
        checked.kind = *kind;
    }
    return operation->run(broker, checked);
}

} // namespace halvo::keychain
