// The keychain statuses the platform hands back to the broker.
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

} // namespace halvo::keychain
