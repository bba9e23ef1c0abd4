// The authentication service: a fresh context for each use.
#pragma once

#include "Status.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::keychain {

enum class Policy {
    LAPolicyDeviceOwnerAuthenticationWithBiometrics = 1,
    LAPolicyDeviceOwnerAuthentication = 2,
};

class AuthenticationContext {
public:
    virtual ~AuthenticationContext() = default;

    // true: an operation that would need the person fails instead.
    virtual void setInteractionNotAllowed(bool notAllowed) = 0;
    // Never prompts. With an error slot, a false answer fills it (or leaves it
    // empty when the service gives no error object).
    virtual bool canEvaluatePolicy(Policy policy, std::optional<PlatformError>* error) = 0;
    // Shown in the prompt that a key's use brings up.
    virtual void setLocalizedReason(const std::string& reason) = 0;
    // Asks the person as the policy demands, with the localized reason; blocks
    // until they answer or the context is invalidated. None: confirmed. Run by
    // the key service inside a private-key operation, never by the broker.
    virtual std::optional<PlatformError> evaluatePolicy(Policy policy) = 0;
    // 0: no earlier unlock counts; the person is asked every time.
    virtual void setTouchIDAuthenticationAllowableReuseDuration(double seconds) = 0;
    // Ends any pending authentication, so that a blocked signature call returns.
    // Safe to call from any thread, also while another thread is blocked in it.
    virtual void invalidate() = 0;
};

class Authentication {
public:
    virtual ~Authentication() = default;
    virtual std::shared_ptr<AuthenticationContext> newContext() = 0;
};

} // namespace halvo::keychain
