#include "Biometry.h"

namespace halvo::keychain {

namespace {

std::string BiometryName(long code) {
    switch (code) {
    case LAErrorBiometryLockout:
        return "locked_out";
    case LAErrorBiometryNotEnrolled:
        return "not_enrolled";
    case LAErrorBiometryNotAvailable:
        return "no_hardware";
    case LAErrorPasscodeNotSet:
        return "passcode_not_set";
    default:
        return "unavailable";
    }
}

} // namespace

int BiometryStatus(Broker& broker) {
    std::string biometry = "available";
    std::optional<PlatformError> error;
    if (!broker.authentication.newContext()->canEvaluatePolicy(
            Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics, &error))
        biometry = BiometryName(error ? error->code : 0);

    bool deviceOwner = broker.authentication.newContext()->canEvaluatePolicy(
        Policy::LAPolicyDeviceOwnerAuthentication, nullptr);

    // A throw-away key, never stored: whether the hardware makes keys right now.
    bool secureEnclave = broker.keys.createRandomKey(KeyAttributes{}) != nullptr;

    Reply(broker.out, {{"ok", true},
                       {"biometry", biometry},
                       {"device_owner", deviceOwner},
                       {"secure_enclave", secureEnclave}});
    return kExitProcessed;
}

} // namespace halvo::keychain
