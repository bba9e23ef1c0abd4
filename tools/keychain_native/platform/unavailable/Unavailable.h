// Stand-ins for the platform until its Linux backends exist. Each fails
// closed: no caller passes and no keychain is reachable.
#pragma once

#include "../CodeSigning.h"
#include "../Keychain.h"
#include "../ProcessTable.h"

namespace halvo::keychain::unavailable {

// Implements the keychain, code-signing and process-table ports without a platform behind them.
// Calls that return a status are defined in the source file and fail there, while the trivial
// answers are given inline here. The classes hold no state and need no order of calls.
class UnavailableKeychain final : public Keychain {
public:
    OSStatus copyMatchingData(const ItemQuery&, std::optional<Bytes>&) override;
    OSStatus copyMatchingAttributes(const ItemQuery&) override;
    OSStatus add(const ItemQuery&, std::span<const std::uint8_t>, const std::string&) override;
    OSStatus update(const ItemQuery&, const ItemUpdate&) override;
    OSStatus remove(const ItemQuery&) override;
    OSStatus copyDefault(std::unique_ptr<KeychainRef>&) override;
    OSStatus getStatus(const KeychainRef&, std::uint32_t&) override;
    // Nothing here could prompt, so the setting has no effect and is dropped.
    void setUserInteractionAllowed(bool) override {}
};

class UnavailableCodeSigning final : public CodeSigning {
public:
    OSStatus copySelf(std::unique_ptr<Code>&) override;
    OSStatus copySigningInformation(const Code&, SigningInformation&) override;
    OSStatus copyGuestWithPid(pid_t, std::unique_ptr<Code>&) override;
    OSStatus createRequirement(const std::string&, std::unique_ptr<Requirement>&) override;
    OSStatus checkValidity(const Code&, const Requirement&) override;
};

// Gives real ids for this process and its parent but no path or parent for any id, so a check that
// needs to know who a process is finds no answer.
class UnavailableProcessTable final : public ProcessTable {
public:
    pid_t getpid() override;
    pid_t getppid() override;
    std::optional<std::string> executablePath(pid_t) override { return std::nullopt; }
    std::optional<pid_t> parentOf(pid_t) override { return std::nullopt; }
    std::optional<std::string> bundleExecutablePath(const std::string&) override {
        return std::nullopt;
    }
    // Returns the path as given, with links unresolved; the signature has no way to report a
    // failure.
    std::string resolvingSymlinks(const std::string& path) override { return path; }
};

} // namespace halvo::keychain::unavailable
