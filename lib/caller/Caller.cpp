#include "caller/Caller.h"

#include "text/Utf8.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::caller {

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
    if (!path || path->empty() || !text::IsValidUtf8(*path)) return std::nullopt;
    return path;
}

std::optional<std::string> HostExecutable(ProcessTable& processes, pid_t subject) {
    auto own = ExecutablePath(processes, subject);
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
bool SignedAs(CodeSigning& codeSigning, pid_t pid, const std::string& team,
              const std::string& identifier) {
    std::unique_ptr<Code> code;
    if (codeSigning.copyGuestWithPid(pid, code) != errSecSuccess || !code) return false;
    std::unique_ptr<Requirement> requirement;
    if (codeSigning.createRequirement({.identifier = identifier, .team = team}, requirement) !=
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

bool VerifyCaller(CodeSigning& codeSigning, ProcessTable& processes, const CallerTerms& terms,
                  pid_t subject) {
    const bool self = subject == processes.getpid();
    // Its own environment is not read: the code the loader's variables bring
    // would already run here, and could hide them.
    if (self ? processes.isTraced(subject) != false : !Untampered(processes, subject)) return false;
    auto team = OwnTeamIdentifier(codeSigning);
    if (!team) return false;
    if (!SignedAs(codeSigning, subject, *team, terms.brokerIdentifier)) return false;
    auto host = HostExecutable(processes, subject);
    if (!host) return false;

    pid_t current = self ? processes.getppid() : processes.parentOf(subject).value_or(0);
    for (int examined = 0; current > 1; ++examined) {
        auto path = ExecutablePath(processes, current);
        if (path && processes.resolvingSymlinks(*path) == *host)
            return SignedAs(codeSigning, current, *team, terms.serviceRoot) &&
                   Untampered(processes, current);
        if (examined + 1 == kMaxAncestorsCompared) return false;
        auto parent = processes.parentOf(current);
        if (!parent) return false;
        current = *parent;
    }
    return false;
}

} // namespace halvo::caller
