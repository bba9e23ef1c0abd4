/*
 * Builds each reply as one JSON object on a line of its own and hands it to the output. Fail
 * shapes an error and passes it to Reply; Refuse and FailStatus go through Fail and return the
 * exit status that belongs to the answer. The line is written in one call, flushed, then wiped.
 */
#include "Reply.h"

#include "Wiping.h"
#include "io/WriteAll.h"
#include "platform/Status.h"

#include <cstdio>

namespace halvo::keychain {

void FdReplyOutput::write(std::string_view bytes) {
    io::writeAll(fd_, bytes);
}

namespace {

// The reply line. A "get" reply carries the secret, so every buffer the line
// grows out of is zeroed before it is freed.
using Line = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

void WriteString(Line& json, std::string_view s) {
    json.push_back('"');
    for (char c : s) {
        // char may be signed; without the cast a UTF-8 byte such as 0xC3 could be negative and be
        // taken for a control character.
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
    Line& json;
    void operator()(bool b) const { json += b ? "true" : "false"; }
    void operator()(std::int32_t n) const { json += std::to_string(n); }
    void operator()(const std::string& s) const { WriteString(json, s); }
};

void WriteMember(Line& line, std::string_view key, const ReplyValue& value) {
    // A size of 1 means that only the opening brace is there, so the first member gets no comma.
    if (line.size() > 1) line.push_back(',');
    WriteString(line, key);
    line.push_back(':');
    std::visit(ValueWriter{line}, value);
}

} // namespace

void Reply(ReplyOutput& out, const ReplyObject& object) {
    // "v" is 1 in place of any "v" the object has, else added last. The
    // caller's object is read where it is, never copied.
    const ReplyValue version = std::int32_t{1};
    Line line = "{";
    bool versioned = false;
    for (const auto& [key, value] : object) {
        bool isVersion = key == "v";
        WriteMember(line, key, isVersion ? version : value);
        versioned = versioned || isVersion;
    }
    if (!versioned) WriteMember(line, "v", version);
    line += "}\n";
    out.write(line);
    out.flush();
    // A short line lives inside the string object and never passes through the allocator, so it is
    // zeroed here.
    Wipe(line);
}

void Fail(ReplyOutput& out, std::string_view code, std::int32_t status, std::string_view message) {
    ReplyObject object{
        {"ok", false}, {"error", std::string(code)}, {"message", std::string(message)}};
    // Zero stands for no platform status, and the member is then left out.
    if (status != 0) object.emplace_back("status", status);
    Reply(out, object);
}

int Refuse(ReplyOutput& out, std::string_view message) {
    Fail(out, "invalid_request", 0, message);
    return kExitInvalid;
}

// Returns kExitProcessed even though the operation failed: the reader learns of the failure from
// "ok" and "error", not from the exit status. That holds for errSecParam too, whose code is the
// same "invalid_request" that Refuse sends with kExitInvalid.
int FailStatus(ReplyOutput& out, std::int32_t status) {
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
    // A status not listed keeps "os_error", and its number still goes out in "status".
    default:
        break;
    }
    Fail(out, code, status, message);
    return kExitProcessed;
}

} // namespace halvo::keychain
