// Stand-ins for the platform until its Linux backends exist. Each fails
// closed: no caller passes, no keychain is reachable, no key hardware, no
// biometry and no device-owner authentication.
#pragma once

#include "../Authentication.h"
#include "../CodeSigning.h"
#include "../Keychain.h"
#include "../Keys.h"
#include "../ProcessTable.h"

namespace halvo::keychain::unavailable {

class UnavailableKeychain final : public Keychain {
public:
    OSStatus copyMatchingData(const ItemQuery&, std::optional<Bytes>&) override;
    OSStatus copyMatchingAttributes(const ItemQuery&) override;
    OSStatus add(const ItemQuery&, std::span<const std::uint8_t>, const std::string&) override;
    OSStatus update(const ItemQuery&, const ItemUpdate&) override;
    OSStatus remove(const ItemQuery&) override;
    OSStatus copyDefault(std::unique_ptr<KeychainRef>&) override;
    OSStatus getStatus(const KeychainRef&, std::uint32_t&) override;
    void setUserInteractionAllowed(bool) override {}
};

class UnavailableKeys final : public Keys {
public:
    std::unique_ptr<AccessControl> createAccessControl(std::uint32_t) override;
    std::unique_ptr<PrivateKey> createRandomKey(const KeyAttributes&) override;
    std::optional<Bytes> tokenData(const PrivateKey&) override;
    std::unique_ptr<PrivateKey>
        createWithTokenData(std::span<const std::uint8_t>,
                            std::shared_ptr<AuthenticationContext>) override;
    std::unique_ptr<PublicKey> copyPublicKey(const PrivateKey&) override;
    std::optional<Bytes> externalRepresentation(const PublicKey&) override;
    SignatureResult createSignature(const PrivateKey&, std::span<const std::uint8_t>) override;
};

class UnavailableAuthentication final : public Authentication {
public:
    std::shared_ptr<AuthenticationContext> newContext() override;
};

class UnavailableCodeSigning final : public CodeSigning {
public:
    OSStatus copySelf(std::unique_ptr<Code>&) override;
    OSStatus copySigningInformation(const Code&, SigningInformation&) override;
    OSStatus copyGuestWithPid(pid_t, std::unique_ptr<Code>&) override;
    OSStatus createRequirement(const std::string&, std::unique_ptr<Requirement>&) override;
    OSStatus checkValidity(const Code&, const Requirement&) override;
};

class UnavailableProcessTable final : public ProcessTable {
public:
    pid_t getpid() override;
    pid_t getppid() override;
    std::optional<std::string> executablePath(pid_t) override { return std::nullopt; }
    std::optional<pid_t> parentOf(pid_t) override { return std::nullopt; }
    std::optional<std::string> bundleExecutablePath(const std::string&) override {
        return std::nullopt;
    }
    std::string resolvingSymlinks(const std::string& path) override { return path; }
};

} // namespace halvo::keychain::unavailable
