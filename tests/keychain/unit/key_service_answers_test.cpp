// What the key service's answers mean to the broker: only the service's
// word that data opens no key may cost the person their key.
#include "platform/key_service/KeyServiceKeys.h"

#include <gtest/gtest.h>

namespace halvo::keychain::key_service {
namespace {

TEST(KeyServiceAnswers, WhyTokenDataGaveNoKey) {
    // Names match exactly, case included: InvalidKey means NotThisMachine, while invalidkey falls
    // to TryAgain with the empty and unknown names. Timeouts and a denied bus call also stay
    // TryAgain, because they tell nothing about the data itself.
    const std::pair<const char*, Refusal> rows[] = {
        {"InvalidKey", Refusal::NotThisMachine},
        {"NoTpm", Refusal::NoHardware},
        {"org.freedesktop.DBus.Error.ServiceUnknown", Refusal::NoHardware},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", Refusal::NoHardware},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", Refusal::NoHardware},
        {"Busy", Refusal::TryAgain},
        {"", Refusal::TryAgain},
        {"org.freedesktop.DBus.Error.NoReply", Refusal::TryAgain},
        {"org.freedesktop.DBus.Error.Timeout", Refusal::TryAgain},
        {"org.freedesktop.DBus.Error.AccessDenied", Refusal::TryAgain},
        {"KeyChanged", Refusal::TryAgain},
        {"invalidkey", Refusal::TryAgain},
        {"SomethingNew", Refusal::TryAgain},
    };
    // The error name is streamed into the failure text, and EXPECT lets the remaining rows run
    // after a mismatch.
    for (const auto& [error, why] : rows)
        EXPECT_EQ(KeyRefusal(error), why) << error;
}

TEST(KeyServiceAnswers, WhyASignatureWasRefused) {
    // The same name can mean something else here than for token data: KeyChanged is KeyUnusable
    // instead of TryAgain, and InvalidKey, NoTpm and ServiceUnknown all become KeyUnusable too.
    // Lost or missing answers, such as NoReply and Disconnected, still map to TryAgain, so a
    // broken connection is not taken for a bad key.
    const std::pair<const char*, Refusal> rows[] = {
        {"Cancelled", Refusal::Cancelled},
        {"Dismissed", Refusal::Cancelled},
        {"Refused", Refusal::Failed},
        {"NotEnrolled", Refusal::NotEnrolled},
        {"NoReader", Refusal::NoReader},
        {"NotAllowed", Refusal::CallerRefused},
        {"Busy", Refusal::TryAgain},
        {"", Refusal::TryAgain},
        {"org.freedesktop.DBus.Error.NoReply", Refusal::TryAgain},
        {"org.freedesktop.DBus.Error.Disconnected", Refusal::TryAgain},
        {"KeyChanged", Refusal::KeyUnusable},
        {"InvalidKey", Refusal::KeyUnusable},
        {"NoTpm", Refusal::KeyUnusable},
        {"org.freedesktop.DBus.Error.ServiceUnknown", Refusal::KeyUnusable},
    };
    for (const auto& [error, why] : rows)
        EXPECT_EQ(SignatureRefusal(error), why) << error;
}

} // namespace
} // namespace halvo::keychain::key_service
