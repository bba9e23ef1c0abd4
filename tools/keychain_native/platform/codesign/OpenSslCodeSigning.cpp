#include "OpenSslCodeSigning.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvo::keychain::codesign {

namespace {

// The executable of a process, held open from the moment it is looked up.
class Executable final : public Code {
public:
    explicit Executable(int fd) : fd_(fd) {}
    ~Executable() override { ::close(fd_); }
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct TeamRequirement final : Requirement {
    std::string team;
};

OSStatus Open(const std::string& path, std::unique_ptr<Code>& code) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errSecCSNoSuchCode;
    code = std::make_unique<Executable>(fd);
    return errSecSuccess;
}

} // namespace

OSStatus OpenSslCodeSigning::copySelf(std::unique_ptr<Code>& code) {
    return Open("/proc/self/exe", code);
}

OSStatus OpenSslCodeSigning::copySigningInformation(const Code& code, SigningInformation& info) {
    const auto* executable = dynamic_cast<const Executable*>(&code);
    if (executable == nullptr) return errSecCSNoSuchCode;
    std::string team;
    OSStatus status = VerifySignedExecutable(executable->fd(), anchor_, team);
    if (status == errSecSuccess) info.teamIdentifier = team;
    return status;
}

OSStatus OpenSslCodeSigning::copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) {
    if (pid <= 0) return errSecCSNoSuchCode;
    return Open("/proc/" + std::to_string(pid) + "/exe", code);
}

OSStatus OpenSslCodeSigning::createRequirement(const std::string& text,
                                               std::unique_ptr<Requirement>& requirement) {
    constexpr std::string_view prefix =
        "anchor apple generic and certificate leaf[subject.OU] = \"";
    if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '"')
        return errSecCSReqInvalid;
    std::string team = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (team.find_first_of("\"\\") != std::string::npos) return errSecCSReqInvalid;
    auto compiled = std::make_unique<TeamRequirement>();
    compiled->team = std::move(team);
    requirement = std::move(compiled);
    return errSecSuccess;
}

OSStatus OpenSslCodeSigning::checkValidity(const Code& code, const Requirement& requirement) {
    const auto* executable = dynamic_cast<const Executable*>(&code);
    const auto* wanted = dynamic_cast<const TeamRequirement*>(&requirement);
    if (executable == nullptr || wanted == nullptr) return errSecCSReqInvalid;
    std::string team;
    OSStatus status = VerifySignedExecutable(executable->fd(), anchor_, team);
    if (status != errSecSuccess) return status;
    return team == wanted->team ? errSecSuccess : errSecCSReqFailed;
}

} // namespace halvo::keychain::codesign
