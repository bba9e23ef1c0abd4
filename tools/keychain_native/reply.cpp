#include "reply.h"

#include "platform/Status.h"
#include "wipe.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace halvo::keychain {

void FdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

void WriteString(std::string& json, std::string_view s) {
    json.push_back('"');
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json.push_back('\\');
            json.push_back(c);
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            json += escaped;
        } else {
            json.push_back(c);
        }
    }
    json.push_back('"');
}

struct ValueWriter {
    std::string& json;
    void operator()(bool b) const { json += b ? "true" : "false"; }
    void operator()(std::int32_t n) const { json += std::to_string(n); }
    void operator()(const std::string& s) const { WriteString(json, s); }
};

} // namespace

void Reply(Output& out, const ReplyObject& object) {
    ReplyObject copy = object;
    bool replaced = false;
    for (auto& [key, value] : copy)
        if (key == "v") {
            value = std::int32_t{1};
            replaced = true;
        }
    if (!replaced) copy.emplace_back("v", std::int32_t{1});

    std::string line = "{";
    for (const auto& [key, value] : copy) {
        if (line.size() > 1) line.push_back(',');
        WriteString(line, key);
        line.push_back(':');
        std::visit(ValueWriter{line}, value);
    }
    line += "}\n";
    out.write(line);
    out.flush();

    // The reply to "get" carries a secret; leave no copy of it on the heap.
    for (auto& member : copy)
        if (auto* s = std::get_if<std::string>(&member.second)) Wipe(*s);
    Wipe(line);
}

void Fail(Output& out, std::string_view code, std::int32_t status, std::string_view message) {
    ReplyObject object{
        {"ok", false}, {"error", std::string(code)}, {"message", std::string(message)}};
    if (status != 0) object.emplace_back("status", status);
    Reply(out, object);
}

int FailStatus(Output& out, std::int32_t status) {
    std::string_view code = "os_error", message = "keychain error";
    switch (status) {
    case errSecInteractionNotAllowed:
        code = "interaction_required",
        message = "the keychain is locked or would ask for permission";
        break;
    case errSecItemNotFound:
        code = "not_found", message = "no such item";
        break;
    case errSecNoSuchKeychain:
    case errSecNotAvailable:
        code = "locked", message = "no keychain is available";
        break;
    case errSecAuthFailed:
    case errSecUserCanceled:
        code = "denied", message = "access denied";
        break;
    case errSecParam:
        code = "invalid_request", message = "the keychain rejected the request";
        break;
    default:
        break;
    }
    Fail(out, code, status, message);
    return kExitProcessed;
}

} // namespace halvo::keychain
