/*
 * Takes a parsed request through its checks and runs the operation it names. Dispatch checks the
 * version and the op, looks the op up in a fixed table, then checks the service, account and kind
 * as far as the table entry needs them. The first check that fails writes a refusal and ends the
 * call; otherwise the operation's own exit status is returned.
 */
#include "Dispatch.h"

#include "Text.h"
#include "Utf.h"
#include "ops/ApprovalKey.h"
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

// "v" as a 32-bit integer with the fraction dropped; true and false count as
// 1 and 0. None for any other type and for numbers outside the 32-bit range.
std::optional<std::int32_t> ProtocolVersion(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->type == json::Type::Boolean) return v->boolean ? 1 : 0;
    if (v->type != json::Type::Number) return std::nullopt;
    double whole = std::trunc(v->number);
    // Casting a double outside the integer's range is undefined, so the range is tested first.
    // 1e999, which the reader turns into infinity, stops here.
    if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
          whole <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(whole);
}

// The needs of a row decide how far Dispatch checks before it calls run. A row that asks for too
// little would have its function run with an empty service and account.
constexpr Operation kOperations[] = {
    {u"probe", Needs::Nothing, Probe},    {u"biometry_status", Needs::Nothing, BiometryStatus},
    {u"get", Needs::Item, GetItem},       {u"set", Needs::Item, SetItem},
    {u"delete", Needs::Item, DeleteItem}, {u"approval_key", Needs::Kind, ApprovalKey},
    {u"approve", Needs::Kind, Approve},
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
    // An empty optional is unequal to 1, so a missing "v" or one of a wrong type is refused here
    // too, while 1.9 passes as 1.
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

    // Reached only with a valid service and account, so a request with several faults is told of
    // the kind last.
    if (operation->needs == Needs::Kind) {
        auto kind = Kind(request.find(u"kind"));
        if (!kind) return Refuse(broker.out, "kind is invalid");
        checked.kind = *kind;
    }
    return operation->run(broker, checked);
}

} // namespace halvo::keychain
