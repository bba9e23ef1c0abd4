/*
 * Reads one JSON request, validates it and runs the single operation it names. ReadRequest gathers
 * the raw bytes up to a size limit; HandleRequest parses and wipes them, then Dispatch checks the
 * members in a fixed order and calls the operation. The int handed back up is the operation's own
 * result, or kExitInvalid after a refusal has been written as the reply.
 */
#include "request.h"

#include "base64.h"
#include "json.h"
#include "ops/approval_key.h"
#include "ops/approve.h"
#include "ops/biometry.h"
#include "ops/secrets.h"
#include "text.h"
#include "utf.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace halvo::keychain {

namespace {

// The chunk that each read lands in, zeroed however the reading ends.
struct Chunk {
    std::uint8_t bytes[kReadChunkBytes];
    Chunk() = default;
    // A plain memset on an object about to die may be optimised away; explicit_bzero is not.
    ~Chunk() { explicit_bzero(bytes, sizeof bytes); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
};

} // namespace

bool ReadRequest(const ReadFunction& read, Bytes& request) {
    Chunk chunk;
    for (;;) {
        ssize_t n = read(chunk.bytes, sizeof chunk.bytes);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        // The sum is tested before the insert, so a request of exactly kMaxRequestBytes passes and
        // one byte more fails. The test for a negative n must stay first, since the cast would
        // turn -1 into a huge size. On failure the part already gathered is wiped too.
        if (n < 0 || request.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) {
            Wipe(request);
            return false;
        }
        request.insert(request.end(), chunk.bytes, chunk.bytes + n);
    }
}

namespace {

int Refuse(Broker& broker, std::string_view message) {
    // Status 0 makes Fail leave "status" out of the reply, as no keychain call has been made yet.
    Fail(broker.out, "invalid_request", 0, message);
    return kExitInvalid;
}

// "v" as a 32-bit integer with the fraction dropped; true and false count as
// 1 and 0. None for any other type and for numbers outside the 32-bit range.
std::optional<std::int32_t> ProtocolVersion(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->type == json::Type::Boolean) return v->boolean ? 1 : 0;
    if (v->type != json::Type::Number) return std::nullopt;
    double whole = std::trunc(v->number);
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well; casting it or an out-of-range double would be undefined. 1.9 becomes 1 and is accepted
    // as version 1.
    if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
          whole <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(whole);
}

double Timeout(const json::Value* t) {
    // A missing member, or one of another type, means 60 seconds. Numbers are clamped to 5 through
    // 120: 300 gives 120, and true, counted as 1, gives 5.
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
    // The limit applies to the decoded bytes, not to the longer Base64 text.
    if (!bytes || bytes->empty() || bytes->size() > maxBytes) return std::nullopt;
    return bytes;
}

// Steps after "kind" for "approve": the challenge, the reason, the timeout.
int ValidateApprove(Broker& broker, const json::Value& request, const std::string& service,
                    const std::string& account) {
    auto message = DecodedBytes(request.find(u"message_b64"), 4096);
    if (!message) return Refuse(broker, "message_b64 is missing or invalid");
    const json::Value* reason = request.find(u"reason");
    if (!PlainText(reason, 200)) return Refuse(broker, "reason is invalid");
    return Approve(broker, service, account, *message, ToUtf8(reason->string),
                   Timeout(request.find(u"timeout_s")));
}

// Steps for "set": the secret, then the label or its default.
int ValidateSet(Broker& broker, const json::Value& request, const std::string& service,
                const std::string& account) {
    auto secret = DecodedBytes(request.find(u"secret_b64"), 16384);
    if (!secret) return Refuse(broker, "secret_b64 is missing or invalid");
    const json::Value* label = request.find(u"label");
    // Only an absent label takes the default; one that is present but fails PlainText is refused,
    // not replaced.
    if (label == nullptr) return SetItem(broker, service, account, *secret, "Halvo Brenn");
    if (!PlainText(label, 128)) return Refuse(broker, "label is invalid");
    return SetItem(broker, service, account, *secret, ToUtf8(label->string));
}

// Every refusal comes before the one operation is called, in this order.
int Dispatch(Broker& broker, const json::Value& request) {
    // An empty optional also compares unequal to 1, so a missing or mistyped "v" is refused here.
    if (ProtocolVersion(request.find(u"v")) != 1)
        return Refuse(broker, "unsupported protocol version");

    const json::Value* op = request.find(u"op");
    if (op == nullptr || op->type != json::Type::String) return Refuse(broker, "op is missing");
    // These two operations take no item, so they are answered before service and account are
    // required.
    if (op->isString(u"probe")) return Probe(broker);
    if (op->isString(u"biometry_status")) return BiometryStatus(broker);

    const json::Value* service = request.find(u"service");
    if (!HalvoService(service, broker.serviceRoot)) return Refuse(broker, "service is not allowed");
    const json::Value* account = request.find(u"account");
    if (!PlainText(account, 256)) return Refuse(broker, "account is invalid");
    // Both pointers may be null until the checks above have passed, so the conversion cannot move
    // ahead of them.
    std::string serviceName = ToUtf8(service->string);
    std::string accountName = ToUtf8(account->string);

    if (op->isString(u"get")) return GetItem(broker, serviceName, accountName);
    if (op->isString(u"delete")) return DeleteItem(broker, serviceName, accountName);

    if (op->isString(u"approval_key") || op->isString(u"approve")) {
        const json::Value* kind = request.find(u"kind");
        bool biometric = kind != nullptr && kind->isString(u"biometric");
        // The kind is settled before ValidateApprove looks at the challenge, so a request wrong in
        // both is refused for its kind.
        if (!biometric && !(kind != nullptr && kind->isString(u"presence")))
            return Refuse(broker, "kind is invalid");
        if (op->isString(u"approve"))
            return ValidateApprove(broker, request, serviceName, accountName);
        return ApprovalKey(broker, serviceName, accountName,
                           biometric ? ApprovalKind::Biometric : ApprovalKind::Presence);
    }

    if (op->isString(u"set")) return ValidateSet(broker, request, serviceName, accountName);

    // An unknown op gets this answer only when its service and account are valid; otherwise their
    // refusal comes first.
    return Refuse(broker, "unknown op");
}

} // namespace

int HandleRequest(Broker& broker, Bytes& request) {
    std::optional<json::Value> parsed = json::Parse(request);
    // Wiped before the result is examined, so the raw bytes, which may hold a secret in Base64,
    // are gone on the refusal path too.
    Wipe(request);
    if (!parsed || parsed->type != json::Type::Object)
        return Refuse(broker, "the request is not a JSON object");
    return Dispatch(broker, *parsed);
}

} // namespace halvo::keychain
