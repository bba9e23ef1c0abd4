#include "Unavailable.h"

#include <unistd.h>

namespace halvo::keychain::unavailable {

OSStatus UnavailableKeychain::copyMatchingData(const ItemQuery&, std::optional<Bytes>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::copyMatchingAttributes(const ItemQuery&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::add(const ItemQuery&, std::span<const std::uint8_t>,
                                  const std::string&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::update(const ItemQuery&, const ItemUpdate&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::remove(const ItemQuery&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::copyDefault(std::unique_ptr<KeychainRef>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::getStatus(const KeychainRef&, std::uint32_t&) {
    return errSecNotAvailable;
}

std::unique_ptr<AccessControl> UnavailableKeys::createAccessControl(std::uint32_t) {
    return std::make_unique<AccessControl>();
}
std::unique_ptr<PrivateKey> UnavailableKeys::createRandomKey(const KeyAttributes&) {
    return nullptr;
}
std::optional<Bytes> UnavailableKeys::tokenData(const PrivateKey&) {
    return std::nullopt;
}
std::unique_ptr<PrivateKey>
UnavailableKeys::createWithTokenData(std::span<const std::uint8_t>,
                                     std::shared_ptr<AuthenticationContext>) {
    return nullptr;
}
std::unique_ptr<PublicKey> UnavailableKeys::copyPublicKey(const PrivateKey&) {
    return nullptr;
}
std::optional<Bytes> UnavailableKeys::externalRepresentation(const PublicKey&) {
    return std::nullopt;
}
SignatureResult UnavailableKeys::createSignature(const PrivateKey&, std::span<const std::uint8_t>) {
    return {std::nullopt, PlatformError{ErrorDomain::LAErrorDomain, LAErrorBiometryNotAvailable}};
}

namespace {

class UnavailableContext final : public AuthenticationContext {
public:
    void setInteractionNotAllowed(bool) override {}
    bool canEvaluatePolicy(Policy, std::optional<PlatformError>* error) override {
        if (error) *error = PlatformError{ErrorDomain::LAErrorDomain, LAErrorBiometryNotAvailable};
        return false;
    }
    void setLocalizedReason(const std::string&) override {}
    void setTouchIDAuthenticationAllowableReuseDuration(double) override {}
    void invalidate() override {}
};

} // namespace

std::shared_ptr<AuthenticationContext> UnavailableAuthentication::newContext() {
    return std::make_shared<UnavailableContext>();
}

OSStatus UnavailableCodeSigning::copySelf(std::unique_ptr<Code>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::copySigningInformation(const Code&, SigningInformation&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::copyGuestWithPid(pid_t, std::unique_ptr<Code>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::createRequirement(const std::string&,
                                                   std::unique_ptr<Requirement>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::checkValidity(const Code&, const Requirement&) {
    return errSecNotAvailable;
}

pid_t UnavailableProcessTable::getpid() {
    return ::getpid();
}
pid_t UnavailableProcessTable::getppid() {
    return ::getppid();
}

} // namespace halvo::keychain::unavailable
