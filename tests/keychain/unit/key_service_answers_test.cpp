// What the key service's answers mean to the broker: only the service's
// word that data opens no key may cost the person their key.
#include "platform/key_service/KeyServiceKeys.h"

#include <gtest/gtest.h>

namespace halvo::keychain::key_service {
namespace {

TEST(KeyServiceAnswers, WhyTokenDataGaveNoKey) {
    const std::pair<const char*, NoKey> rows[] = {
        {"InvalidKey", NoKey::OpensNoKey},
        {"NoTpm", NoKey::NoHardware},
        {"org.freedesktop.DBus.Error.ServiceUnknown", NoKey::NoHardware},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", NoKey::NoHardware},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", NoKey::NoHardware},
        {"Busy", NoKey::Unavailable},
        {"", NoKey::Unavailable},
        {"org.freedesktop.DBus.Error.NoReply", NoKey::Unavailable},
        {"org.freedesktop.DBus.Error.Timeout", NoKey::Unavailable},
        {"org.freedesktop.DBus.Error.AccessDenied", NoKey::Unavailable},
        {"KeyChanged", NoKey::Unavailable},
        {"invalidkey", NoKey::Unavailable},
        {"SomethingNew", NoKey::Unavailable},
    };
    for (const auto& [error, why] : rows)
        EXPECT_EQ(WhyNoKey(error), why) << error;
}

TEST(KeyServiceAnswers, WhyASignatureWasRefused) {
    constexpr auto LA = ErrorDomain::LAErrorDomain;
    constexpr auto OS = ErrorDomain::Keychain;
    constexpr auto Other = ErrorDomain::Other;
    const std::pair<const char*, PlatformError> rows[] = {
        {"Cancelled", {LA, LAErrorAppCancel}},
        {"Dismissed", {LA, LAErrorUserCancel}},
        {"Refused", {LA, -1}},
        {"NotEnrolled", {LA, LAErrorBiometryNotEnrolled}},
        {"NoReader", {LA, LAErrorBiometryNotAvailable}},
        {"NotAllowed", {OS, errSecMissingEntitlement}},
        {"Busy", {OS, errSecNotAvailable}},
        {"", {OS, errSecNotAvailable}},
        {"org.freedesktop.DBus.Error.NoReply", {OS, errSecNotAvailable}},
        {"org.freedesktop.DBus.Error.Disconnected", {OS, errSecNotAvailable}},
        {"KeyChanged", {Other, 0}},
        {"InvalidKey", {Other, 0}},
        {"NoTpm", {Other, 0}},
        {"org.freedesktop.DBus.Error.ServiceUnknown", {Other, 0}},
    };
    for (const auto& [error, expected] : rows) {
        PlatformError got = SignatureError(error);
        EXPECT_EQ(got.domain, expected.domain) << error;
        EXPECT_EQ(got.code, expected.code) << error;
    }
}

} // namespace
} // namespace halvo::keychain::key_service
