#include "reply.h"

#include "platform/Status.h"
#include "wipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace halvo::keychain {

namespace {

// Holds SIGPIPE back on this thread while it writes: a reader that has gone
// makes the write fail with EPIPE instead of ending the process, so the exit
// status the operation chose still stands. A SIGPIPE the write raised is
// taken off again before the old mask returns; the disposition, which a
// child process would inherit, is left alone.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        if (raised_ && !wasPending_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
    bool raised_ = false;
};

} // namespace

void FdOutput::write(std::string_view bytes) {
    SigpipeHeld held;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) held.raised();
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// The reply line. A "get" reply carries the secret, so every buffer the line
// grows out of is zeroed before it is freed.
using Line = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

void WriteString(Line& json, std::string_view s) {
    json.push_back('"');
    for (char c : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character; as unsigned it is copied unchanged.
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
    // A length of 1 means only the opening brace is there, so the first member gets no comma.
    if (line.size() > 1) line.push_back(',');
    WriteString(line, key);
    line.push_back(':');
    std::visit(ValueWriter{line}, value);
}

} // namespace

void Reply(Output& out, const ReplyObject& object) {
    // "v" is 1 in place of any "v" the object has, else added last. The
    // caller's object is read where it is, never copied.
    const ReplyValue version = std::int32_t{1};
    Line line = "{";
    bool versioned = false;
    for (const auto& [key, value] : object) {
        bool isVersion = key == "v";
        // An object with ok true and v 7 becomes {"ok":true,"v":1}: the version keeps its place
        // but not its value.
        WriteMember(line, key, isVersion ? version : value);
        versioned = versioned || isVersion;
    }
    if (!versioned) WriteMember(line, "v", version);
    line += "}\n";
    out.write(line);
    out.flush();
    // Short text can sit inside the string object itself, where the allocator never sees it.
    Wipe(line);
}

void Fail(Output& out, std::string_view code, std::int32_t status, std::string_view message) {
    ReplyObject object{
        {"ok", false}, {"error", std::string(code)}, {"message", std::string(message)}};
    // Zero means there is no platform status to tell, so the member is left out.
    if (status != 0) object.emplace_back("status", status);
    Reply(out, object);
}

int Refuse(Output& out, std::string_view message) {
    Fail(out, "invalid_request", 0, message);
    return kExitInvalid;
}

// Expects a failure. A status without a case, such as errSecInternalComponent, goes out as
// os_error, with its number still in the reply.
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
