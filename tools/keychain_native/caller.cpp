#include "caller.h"

#include "utf.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::keychain {

namespace {

constexpr int kMaxAncestorsCompared = 4;

std::optional<std::string> OwnTeamIdentifier(CodeSigning& codeSigning) {
    SigningInformation info;
    {
        std::unique_ptr<Code> self;
        if (codeSigning.copySelf(self) != errSecSuccess || !self) return std::nullopt;
        if (codeSigning.copySigningInformation(*self, info) != errSecSuccess) return std::nullopt;
    }
    if (!info.teamIdentifier || info.teamIdentifier->empty()) return std::nullopt;
    return info.teamIdentifier;
}

// An executable path that decodes as UTF-8, or none.
std::optional<std::string> ExecutablePath(ProcessTable& processes, pid_t pid) {
    auto path = processes.executablePath(pid);
    if (!path || path->empty() || !IsValidUtf8(*path)) return std::nullopt;
    return path;
}

std::optional<std::string> HostExecutable(ProcessTable& processes) {
    auto own = ExecutablePath(processes, processes.getpid());
    if (!own) return std::nullopt;
    // The innermost bundle that contains the tool is the host.
    auto at = own->rfind(".app/Contents/");
    if (at == std::string::npos) return std::nullopt;
    auto executable = processes.bundleExecutablePath(own->substr(0, at + 4));
    if (!executable) return std::nullopt;
    return processes.resolvingSymlinks(*executable);
}

// The identifier as well as the team: the team signs other programs too, and
// a bundle's Info.plist, which names the host, is covered by no signature.
bool SignedAsHost(CodeSigning& codeSigning, pid_t pid, const std::string& team,
                  const std::string& serviceRoot) {
    std::unique_ptr<Code> code;
    if (codeSigning.copyGuestWithPid(pid, code) != errSecSuccess || !code) return false;
    std::unique_ptr<Requirement> requirement;
    if (codeSigning.createRequirement({.identifier = serviceRoot, .team = team}, requirement) !=
            errSecSuccess ||
        !requirement)
        return false;
    return codeSigning.checkValidity(*code, *requirement) == errSecSuccess;
}

// A debugger can change what the check decides, and the loader's variables
// put code of the starter's choosing into a process before its first line.
bool Untampered(ProcessTable& processes, pid_t pid) {
    return processes.isTraced(pid) == false && processes.startedWithLoaderVariables(pid) == false;
}

} // namespace

bool VerifyCaller(CodeSigning& codeSigning, ProcessTable& processes,
                  const std::string& serviceRoot) {
    // Its own environment is not read: the code the loader's variables bring
    // would already run here, and could hide them.
    if (processes.isTraced(processes.getpid()) != false) return false;
    auto team = OwnTeamIdentifier(codeSigning);
    if (!team) return false;
    auto host = HostExecutable(processes);
    if (!host) return false;

    pid_t current = processes.getppid();
    for (int examined = 0; current > 1; ++examined) {
        auto path = ExecutablePath(processes, current);
        if (path && processes.resolvingSymlinks(*path) == *host)
            return SignedAsHost(codeSigning, current, *team, serviceRoot) &&
                   Untampered(processes, current);
        if (examined + 1 == kMaxAncestorsCompared) return false;
        auto parent = processes.parentOf(current);
        if (!parent) return false;
        current = *parent;
    }
    return false;
}

} // namespace halvo::keychain
