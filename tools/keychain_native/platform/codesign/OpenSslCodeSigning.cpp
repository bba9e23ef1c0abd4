/*
 * Opens the executable behind a pid, then tells who signed it and whether that signer meets a
 * parsed requirement. A Code object owns a descriptor, so later checks read the file opened at
 * lookup, whatever the pid stands for by then. Both checks run VerifySignedExecutable against
 * anchor_ anew and cache nothing between them. createRequirement accepts one fixed form of text
 * and keeps its two values, which checkValidity compares with the verified signer.
 */
#include "OpenSslCodeSigning.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvo::keychain::codesign {

namespace {

// The executable of a process, held open from the moment it is looked up.
class Executable final : public Code {
public:
    // Takes ownership of fd, which the destructor closes. Copying is deleted because two owners
    // would close the same descriptor twice.
    explicit Executable(int fd) : fd_(fd) {}
    ~Executable() override { ::close(fd_); }
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct HostRequirement final : Requirement {
    std::string identifier;
    std::string team;
};

bool Consume(std::string_view& text, std::string_view literal) {
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Escapes are not interpreted: a backslash stops the scan just as a quote does, and the text is
// refused. On failure value is unchanged, but text may already have lost its opening quote, so the
// caller has to give up.
bool ConsumeQuoted(std::string_view& text, std::string& value) {
    if (!Consume(text, "\"")) return false;
    auto end = text.find_first_of("\"\\");
    if (end == std::string_view::npos || text[end] != '"') return false;
    value = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

} // namespace

OSStatus OpenSslCodeSigning::openRunning(pid_t pid, std::unique_ptr<Code>& code) {
    if (pid <= 0) return errSecCSNoSuchCode;
    int fd = openRunning_(pid);
    if (fd < 0) return errSecCSNoSuchCode;
    code = std::make_unique<Executable>(fd);
    return errSecSuccess;
}

OSStatus OpenSslCodeSigning::copySelf(std::unique_ptr<Code>& code) {
    return openRunning(::getpid(), code);
}

OSStatus OpenSslCodeSigning::copySigningInformation(const Code& code, SigningInformation& info) {
    const auto* executable = dynamic_cast<const Executable*>(&code);
    if (executable == nullptr) return errSecCSNoSuchCode;
    SignedBy signer;
    OSStatus status = VerifySignedExecutable(executable->fd(), anchor_, signer);
    if (status == errSecSuccess) {
        info.teamIdentifier = std::move(signer.team);
        info.identifier = std::move(signer.identifier);
    }
    return status;
}

OSStatus OpenSslCodeSigning::copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) {
    return openRunning(pid, code);
}

OSStatus OpenSslCodeSigning::createRequirement(const std::string& text,
                                               std::unique_ptr<Requirement>& requirement) {
    auto compiled = std::make_unique<HostRequirement>();
    std::string_view rest = text;
    // Nothing may be left in rest at the end, so a text with a further clause is refused instead
    // of having that clause ignored.
    if (!Consume(rest, "identifier ") || !ConsumeQuoted(rest, compiled->identifier) ||
        !Consume(rest, " and anchor apple generic and certificate leaf[subject.OU] = ") ||
        !ConsumeQuoted(rest, compiled->team) || !rest.empty() ||
        !IsSigningIdentifier(compiled->identifier) || compiled->team.empty())
        return errSecCSReqInvalid;
    requirement = std::move(compiled);
    return errSecSuccess;
}

OSStatus OpenSslCodeSigning::checkValidity(const Code& code, const Requirement& requirement) {
    const auto* executable = dynamic_cast<const Executable*>(&code);
    const auto* wanted = dynamic_cast<const HostRequirement*>(&requirement);
    if (executable == nullptr || wanted == nullptr) return errSecCSReqInvalid;
    SignedBy signer;
    // Verification comes before the comparison, so unsigned or badly signed code returns its own
    // status, and errSecCSReqFailed means a verified signer with another team or identifier.
    OSStatus status = VerifySignedExecutable(executable->fd(), anchor_, signer);
    if (status != errSecSuccess) return status;
    return signer.team == wanted->team && signer.identifier == wanted->identifier
               ? errSecSuccess
               : errSecCSReqFailed;
}

} // namespace halvo::keychain::codesign
