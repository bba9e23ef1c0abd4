// Fakes of the process table and the code-signing service: a small process
// tree whose executables are signed by named teams.
#pragma once

#include "caller/Caller.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace halvo::keychain::fakes {

using namespace halvo::caller;

// Answers questions about processes and their signatures from maps keyed by pid, so a test
// describes a caller by editing entries. On the signing side, copyGuestWithPid stores the pid in a
// FakeCode, createRequirement stores the terms, and checkValidity compares those terms with the
// team and identifier listed for that pid. CallerWorld fills both fakes with a matching broker and
// parent, from which a test can change one fact at a time. The counters and lists show what was
// asked, and in what order.
class FakeProcessTable final : public ProcessTable {
public:
    pid_t self = 100;
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> paths;
    std::map<std::string, std::string> bundles;  // bundle directory -> main executable
    std::map<std::string, std::string> symlinks; // path -> resolved path
    std::map<pid_t, bool> traced;                // unlisted: not traced
    std::map<pid_t, bool> loaderVariables;       // unlisted: none set
    // Takes precedence over traced: a pid listed in both gives no answer instead of yes or no.
    std::set<pid_t> unreadableStatus;            // the tracer cannot be read
    std::set<pid_t> unreadableEnvironment;
    std::set<pid_t> gone;     // cannot be pinned
    std::set<pid_t> replaced; // pinned, but no longer the same process when asked again
    // The files (device, inode) each process holds above descriptor 2.
    std::map<pid_t, std::set<std::pair<dev_t, ino_t>>> sockets;
    // What was asked of another process, in order: "pin", "holds", "exe", "still".
    std::vector<std::string> asked;
    int calls = 0;

    pid_t getpid() override { return ++calls, self; }
    // Without a listed parent this gives 1, as for an orphaned process, whereas parentOf gives no
    // value for an unlisted pid.
    pid_t getppid() override { return ++calls, parents.count(self) ? parents[self] : 1; }
    std::optional<std::string> executablePath(pid_t pid) override {
        ++calls;
        asked.push_back("exe " + std::to_string(pid));
        auto it = paths.find(pid);
        return it == paths.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<pid_t> parentOf(pid_t pid) override {
        ++calls;
        auto it = parents.find(pid);
        return it == parents.end() ? std::nullopt : std::optional(it->second);
    }
    // Three outcomes: no value if the status is unreadable, false if unlisted, otherwise the
    // listed answer. The count test comes first so that the lookup with [] does not insert an
    // entry.
    std::optional<bool> isTraced(pid_t pid) override {
        ++calls;
        if (unreadableStatus.count(pid)) return std::nullopt;
        return traced.count(pid) && traced[pid];
    }
    std::optional<bool> startedWithLoaderVariables(pid_t pid) override {
        ++calls;
        if (unreadableEnvironment.count(pid)) return std::nullopt;
        return loaderVariables.count(pid) && loaderVariables[pid];
    }
    std::optional<std::string> bundleExecutablePath(const std::string& bundle) override {
        ++calls;
        auto it = bundles.find(bundle);
        return it == bundles.end() ? std::nullopt : std::optional(it->second);
    }
    // One lookup, with no chain followed: if a maps to b and b to c, asking for a returns b. An
    // unlisted path comes back unchanged.
    std::string resolvingSymlinks(const std::string& path) override {
        ++calls;
        auto it = symlinks.find(path);
        return it == symlinks.end() ? path : it->second;
    }
    bool pin(pid_t pid) override {
        ++calls;
        asked.push_back("pin " + std::to_string(pid));
        return !gone.count(pid);
    }
    // The descriptor is a real one of the test process. fstat gives its device and inode, and the
    // answer is yes only if that pair is listed for pid. A closed descriptor or an unlisted pid
    // gives false.
    bool holdsDescriptor(pid_t pid, int descriptor) override {
        ++calls;
        asked.push_back("holds " + std::to_string(pid));
        struct stat st;
        return ::fstat(descriptor, &st) == 0 && sockets.count(pid) &&
               sockets[pid].count({st.st_dev, st.st_ino});
    }
    // A pid in replaced passes pin but fails here, which imitates a process that changed between
    // the two calls. One in gone fails both.
    bool stillRunning(pid_t pid) override {
        ++calls;
        asked.push_back("still " + std::to_string(pid));
        return !gone.count(pid) && !replaced.count(pid);
    }
};

struct FakeCode final : Code {
    pid_t pid = 0;
};

struct FakeRequirement final : Requirement {
    RequirementTerms terms;
};

class FakeCodeSigning final : public CodeSigning {
public:
    // Cleared, it makes copySigningInformation succeed without a team, so a zero status does not
    // imply that a team is present.
    std::optional<std::string> ownTeam = "TEAM123456";
    std::map<pid_t, std::string> teams; // the team that signed each running process
    // The signing identifier of each running process; unlisted: none.
    std::map<pid_t, std::string> identifiers;
    int calls = 0;
    std::vector<pid_t> checked;

    // The pid stays 0, so this code matches no entry in teams unless a test lists pid 0.
    OSStatus copySelf(std::unique_ptr<Code>& code) override {
        ++calls;
        code = std::make_unique<FakeCode>();
        return 0;
    }
    // The code argument is ignored: ownTeam is reported even for a guest process.
    OSStatus copySigningInformation(const Code&, SigningInformation& info) override {
        ++calls;
        info.teamIdentifier = ownTeam;
        return 0;
    }
    // Succeeds for any pid, listed or not. A missing signature surfaces only in checkValidity.
    OSStatus copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) override {
        ++calls;
        auto guest = std::make_unique<FakeCode>();
        guest->pid = pid;
        code = std::move(guest);
        return 0;
    }
    OSStatus createRequirement(const RequirementTerms& terms,
                               std::unique_ptr<Requirement>& requirement) override {
        ++calls;
        auto r = std::make_unique<FakeRequirement>();
        r->terms = terms;
        requirement = std::move(r);
        return 0;
    }
    // No team means unsigned; a team without an identifier, or a mismatch in either, means the
    // requirement failed. In CallerWorld, pid 50 passes with kServiceRoot and TEAM123456, but
    // fails with kBrokerIdentifier although the team is the same.
    OSStatus checkValidity(const Code& code, const Requirement& requirement) override {
        ++calls;
        pid_t pid = dynamic_cast<const FakeCode&>(code).pid;
        checked.push_back(pid);
        auto it = teams.find(pid);
        if (it == teams.end()) return errSecCSUnsigned;
        auto identifier = identifiers.find(pid);
        if (identifier == identifiers.end()) return errSecCSReqFailed;
        const auto& terms = dynamic_cast<const FakeRequirement&>(requirement).terms;
        return terms.identifier == identifier->second && terms.team == it->second
                   ? 0
                   : errSecCSReqFailed;
    }
};

// The broker (100) in Halvo.app, started by the host application, both signed
// by the broker's team with their identifiers.
struct CallerWorld {
    static constexpr const char* kHost = "/Applications/Halvo.app/Contents/MacOS/Halvo Brenn";
    static constexpr const char* kServiceRoot = "org.example.halvo.brenn";
    static constexpr const char* kBrokerIdentifier = "org.example.halvo.keychain";
    // Holds the two identifiers that the constructor gives to pids 50 and 100, so the terms and
    // the signed processes agree from the start.
    static inline const CallerTerms kTerms{kServiceRoot, kBrokerIdentifier};
    FakeProcessTable processes;
    FakeCodeSigning codeSigning;

    CallerWorld() {
        processes.paths[100] = "/Applications/Halvo.app/Contents/Helpers/halvo-keychain";
        codeSigning.teams[100] = "TEAM123456";
        codeSigning.identifiers[100] = kBrokerIdentifier;
        // Maps the bundle to the same path that pid 50 runs from. Changing only one of the two
        // makes the parent something other than the bundle's main executable.
        processes.bundles["/Applications/Halvo.app"] = kHost;
        processes.parents[100] = 50;
        processes.paths[50] = kHost;
        // The chain ends here: pid 1 has no entries, so its parent and path have no value.
        processes.parents[50] = 1;
        codeSigning.teams[50] = "TEAM123456";
        codeSigning.identifiers[50] = kServiceRoot;
    }
};

} // namespace halvo::keychain::fakes
