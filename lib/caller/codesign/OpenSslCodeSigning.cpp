/*
 * Answers signing questions about processes from their executables: openRunning turns a pid into
 * an open descriptor wrapped in an Executable, and copySigningInformation and checkValidity verify
 * the signature read through that descriptor against the anchor. Nothing is cached between them,
 * so each call reads and verifies the file anew.
 */
#include "OpenSslCodeSigning.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvo::caller::codesign {

namespace {

// The executable of a process, held open from the moment it is looked up.
class Executable final : public Code {
public:
    // Takes ownership of fd, which must be open; the destructor closes it.
    explicit Executable(int fd) : fd_(fd) {}
    ~Executable() override { ::close(fd_); }
    // A copy would close the same descriptor twice.
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct HostRequirement final : Requirement {
    RequirementTerms terms;
};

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
    // On failure info stays as it was. On success the identifier may still be none, when the
    // signed part ends in no valid record.
    if (status == errSecSuccess) {
        info.teamIdentifier = std::move(signer.team);
        info.identifier = std::move(signer.identifier);
    }
    return status;
}

OSStatus OpenSslCodeSigning::copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) {
    return openRunning(pid, code);
}

OSStatus OpenSslCodeSigning::createRequirement(const RequirementTerms& terms,
                                               std::unique_ptr<Requirement>& requirement) {
    // IdentifierOf puts the same test to a file's record, so an identifier that no file could
    // yield is refused before anything is verified.
    if (!IsSigningIdentifier(terms.identifier) || terms.team.empty()) return errSecCSReqInvalid;
    auto compiled = std::make_unique<HostRequirement>();
    compiled->terms = terms;
    requirement = std::move(compiled);
    return errSecSuccess;
}

OSStatus OpenSslCodeSigning::checkValidity(const Code& code, const Requirement& requirement) {
    const auto* executable = dynamic_cast<const Executable*>(&code);
    const auto* wanted = dynamic_cast<const HostRequirement*>(&requirement);
    if (executable == nullptr || wanted == nullptr) return errSecCSReqInvalid;
    SignedBy signer;
    OSStatus status = VerifySignedExecutable(executable->fd(), anchor_, signer);
    if (status != errSecSuccess) return status;
    // An absent identifier equals no string, so a file without one fails here even though its
    // signature verifies.
    return signer.team == wanted->terms.team && signer.identifier == wanted->terms.identifier
               ? errSecSuccess
               : errSecCSReqFailed;
}

} // namespace halvo::caller::codesign
