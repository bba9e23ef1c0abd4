// Status codes and error values that the platform hands back to the broker.
#pragma once

#include "caller/Status.h"

namespace halvo::keychain {

// A keychain status: 0 is success.
using caller::OSStatus;

using caller::errSecSuccess;
constexpr OSStatus errSecUserCanceled = -128;
constexpr OSStatus errSecParam = -50;
constexpr OSStatus errSecNotAvailable = -25291;
constexpr OSStatus errSecAuthFailed = -25293;
constexpr OSStatus errSecNoSuchKeychain = -25294;
constexpr OSStatus errSecDuplicateItem = -25299;
constexpr OSStatus errSecItemNotFound = -25300;
constexpr OSStatus errSecInteractionNotAllowed = -25308;
constexpr OSStatus errSecMissingEntitlement = -34018;

// Where an error object's code comes from.
enum class ErrorDomain {
    LAErrorDomain, // the authentication service's codes (below)
    Keychain,      // a keychain status (OSStatus)
    Other,
};

// An error object as the authentication and key operations report one.
struct PlatformError {
    ErrorDomain domain = ErrorDomain::Other;
    long code = 0;
};

constexpr long LAErrorAppCancel = -9;
constexpr long LAErrorBiometryLockout = -8;
constexpr long LAErrorBiometryNotEnrolled = -7;
constexpr long LAErrorBiometryNotAvailable = -6;
constexpr long LAErrorPasscodeNotSet = -5;
constexpr long LAErrorSystemCancel = -4;
constexpr long LAErrorUserFallback = -3;
constexpr long LAErrorUserCancel = -2;

} // namespace halvo::keychain
