#include "KeyServiceKeys.h"

#include "key_service/Protocol.h"

namespace halvo::keychain::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

constexpr long LAErrorAuthenticationFailed = -1;
constexpr long LAErrorNotInteractive = -1004;

PlatformError AuthenticationError(long code) {
    return {ErrorDomain::LAErrorDomain, code};
}

// What a refused signature means to the broker; a key the service no longer
// uses (its fingers changed, another TPM) is a plain failure.
PlatformError SignatureError(const std::string& error) {
    if (error == protocol::error::kCancelled) return AuthenticationError(LAErrorAppCancel);
    if (error == protocol::error::kDismissed) return AuthenticationError(LAErrorUserCancel);
    if (error == protocol::error::kRefused) return AuthenticationError(LAErrorAuthenticationFailed);
    if (error == protocol::error::kNotEnrolled)
        return AuthenticationError(LAErrorBiometryNotEnrolled);
    if (error == protocol::error::kNoReader)
        return AuthenticationError(LAErrorBiometryNotAvailable);
    return PlatformError{};
}

class ServiceContext final : public AuthenticationContext {
public:
    explicit ServiceContext(KeyServiceClient& client) : client_(client) {}

    void setInteractionNotAllowed(bool notAllowed) override {
        std::lock_guard lock(mutex_);
        interactionNotAllowed_ = notAllowed;
    }

    bool canEvaluatePolicy(Policy policy, std::optional<PlatformError>* error) override {
        const ServiceStatus& status = client_.status();
        if (policy == Policy::LAPolicyDeviceOwnerAuthentication && status.presence) return true;
        if (status.biometry == protocol::kBiometryAvailable) return true;
        if (error)
            *error = AuthenticationError(status.biometry == protocol::kBiometryNotEnrolled
                                             ? LAErrorBiometryNotEnrolled
                                             : LAErrorBiometryNotAvailable);
        return false;
    }

    void setLocalizedReason(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        reason_ = reason;
    }

    // The service asks the person itself, inside a signature; nothing here does.
    std::optional<PlatformError> evaluatePolicy(Policy) override {
        return AuthenticationError(LAErrorNotInteractive);
    }

    void setTouchIDAuthenticationAllowableReuseDuration(double) override {
        // The service never reuses a confirmation.
    }

    void invalidate() override { pending_.cancel(); }

    std::string reason() {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    bool interactionNotAllowed() {
        std::lock_guard lock(mutex_);
        return interactionNotAllowed_;
    }
    PendingSignature& pending() { return pending_; }

private:
    KeyServiceClient& client_;
    std::mutex mutex_;
    bool interactionNotAllowed_ = false;
    std::string reason_;
    PendingSignature pending_;
};

struct ServiceAccessControl final : AccessControl {
    std::string kind;
};

struct ServicePrivateKey final : PrivateKey {
    Bytes tokenData; // empty: the probe of whether keys can be made
    Bytes point;
    std::shared_ptr<AuthenticationContext> context;
};

struct ServicePublicKey final : PublicKey {
    Bytes point;
};

} // namespace

std::shared_ptr<AuthenticationContext> KeyServiceAuthentication::newContext() {
    return std::make_shared<ServiceContext>(client_);
}

std::unique_ptr<AccessControl> KeyServiceKeys::createAccessControl(std::uint32_t flags) {
    auto access = std::make_unique<ServiceAccessControl>();
    if (flags == kSecAccessControlBiometryCurrentSet)
        access->kind = protocol::kBiometric;
    else if (flags == kSecAccessControlUserPresence)
        access->kind = protocol::kPresence;
    else
        return nullptr;
    return access;
}

std::unique_ptr<PrivateKey> KeyServiceKeys::createRandomKey(const KeyAttributes& attributes) {
    const auto* access = dynamic_cast<const ServiceAccessControl*>(attributes.accessControl);
    // A key without a usage rule only asks whether keys can be made now: the
    // service makes none that signs unasked.
    if (access == nullptr)
        return client_.status().keys ? std::make_unique<ServicePrivateKey>() : nullptr;
    Answer<Created> created = client_.createKey(access->kind);
    if (!created.value) return nullptr;
    auto key = std::make_unique<ServicePrivateKey>();
    key->tokenData = std::move(created.value->tokenData);
    key->point = std::move(created.value->publicKey);
    return key;
}

std::optional<Bytes> KeyServiceKeys::tokenData(const PrivateKey& key) {
    const auto& own = dynamic_cast<const ServicePrivateKey&>(key);
    if (own.tokenData.empty()) return std::nullopt;
    return own.tokenData;
}

std::unique_ptr<PrivateKey>
KeyServiceKeys::createWithTokenData(std::span<const std::uint8_t> tokenData,
                                    std::shared_ptr<AuthenticationContext> context) {
    Answer<Opened> opened = client_.publicKey(tokenData);
    if (!opened.value) return nullptr;
    auto key = std::make_unique<ServicePrivateKey>();
    key->tokenData.assign(tokenData.begin(), tokenData.end());
    key->point = std::move(opened.value->publicKey);
    key->context = std::move(context);
    return key;
}

std::unique_ptr<PublicKey> KeyServiceKeys::copyPublicKey(const PrivateKey& key) {
    const auto& own = dynamic_cast<const ServicePrivateKey&>(key);
    if (own.point.empty()) return nullptr;
    auto publicKey = std::make_unique<ServicePublicKey>();
    publicKey->point = own.point;
    return publicKey;
}

std::optional<Bytes> KeyServiceKeys::externalRepresentation(const PublicKey& key) {
    return dynamic_cast<const ServicePublicKey&>(key).point;
}

SignatureResult KeyServiceKeys::createSignature(const PrivateKey& privateKey,
                                                std::span<const std::uint8_t> message) {
    const auto& key = dynamic_cast<const ServicePrivateKey&>(privateKey);
    if (key.tokenData.empty()) return {std::nullopt, PlatformError{}};
    std::shared_ptr<AuthenticationContext> context =
        key.context ? key.context : authentication_.newContext();
    auto* service = dynamic_cast<ServiceContext*>(context.get());
    if (service == nullptr) return {std::nullopt, PlatformError{}};
    if (service->interactionNotAllowed())
        return {std::nullopt, AuthenticationError(LAErrorNotInteractive)};
    Answer<Bytes> signature =
        client_.sign(key.tokenData, message, service->reason(), service->pending());
    if (signature.value) return {std::move(signature.value), std::nullopt};
    return {std::nullopt, SignatureError(signature.error)};
}

} // namespace halvo::keychain::key_service
