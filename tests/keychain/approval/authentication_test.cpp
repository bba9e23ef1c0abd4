// The authentication service with a scripted pinentry standing in for the
// person, on a machine without fprintd.
#include "platform/authentication/SystemAuthentication.h"
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace halvo::keychain::authentication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = SystemAuthentication::Clock;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Authentication : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path log = dir.path() / "pinentry.log";
    fs::path state = dir.path() / "pinentry.state";
    std::optional<Clock::time_point> deadline;
    SystemAuthentication service{[this] { return deadline; }};

    void SetUp() override {
        setenv("GNUPGHOME", dir.path().c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
               1);
        setenv("SCRIPTED_PINENTRY_LOG", log.c_str(), 1);
        setenv("SCRIPTED_PINENTRY_STATE", state.c_str(), 1);
        usePinentry(SCRIPTED_PINENTRY);
    }

    void usePinentry(const fs::path& program) {
        std::ofstream(dir.path() / "gpg-agent.conf")
            << "pinentry-program " << program.string() << "\n";
    }

    std::optional<PlatformError> confirm(const char* mode, const std::string& reason = "Sign it") {
        setenv("SCRIPTED_PINENTRY", mode, 1);
        auto context = service.newContext();
        context->setLocalizedReason(reason);
        context->setTouchIDAuthenticationAllowableReuseDuration(0);
        return context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication);
    }
};

constexpr auto LA = ErrorDomain::LAErrorDomain;

TEST_F(Authentication, PresenceAnswersBecomeAuthenticationCodes) {
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"ok", std::nullopt},
        {"cancel", LAErrorUserCancel},
        {"not-confirmed", LAErrorUserCancel},
        {"timeout", LAErrorSystemCancel},
        {"vanish", LAErrorBiometryNotAvailable},
    };
    for (auto [mode, code] : cases) {
        std::optional<PlatformError> error = confirm(mode);
        ASSERT_EQ(error.has_value(), code.has_value()) << mode;
        if (code) {
            EXPECT_EQ(error->domain, LA) << mode;
            EXPECT_EQ(error->code, *code) << mode;
        }
    }
    usePinentry(dir.path() / "missing");
    EXPECT_EQ(confirm("ok")->code, LAErrorBiometryNotAvailable);
}

TEST_F(Authentication, ThePromptShowsTheReasonAndEndsWithTheContextsTime) {
    deadline = Clock::now() + 7500ms;
    EXPECT_FALSE(confirm("ok", "Allow 'deploy' 100%?"));
    std::string asked = slurp(log);
    EXPECT_NE(asked.find("SETDESC Allow 'deploy' 100%25?\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("SETTIMEOUT 8\n"), std::string::npos) << asked;

    fs::remove(log);
    deadline.reset(); // never scheduled: the longest time a request may give
    EXPECT_FALSE(confirm("ok"));
    EXPECT_NE(slurp(log).find("SETTIMEOUT 120\n"), std::string::npos);
}

TEST_F(Authentication, EveryEvaluationAsksAgain) {
    setenv("SCRIPTED_PINENTRY", "ok", 1);
    auto context = service.newContext();
    context->setTouchIDAuthenticationAllowableReuseDuration(0);
    EXPECT_FALSE(context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication));
    EXPECT_FALSE(context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication));
    std::string asked = slurp(log);
    EXPECT_NE(asked.find("CONFIRM"), asked.rfind("CONFIRM"));
}

TEST_F(Authentication, InvalidatingEndsThePendingPromptAtOnce) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    auto context = service.newContext();
    context->setLocalizedReason("waiting");
    std::thread timer([&] {
        while (slurp(log).find("CONFIRM") == std::string::npos)
            std::this_thread::sleep_for(10ms);
        context->invalidate();
    });
    auto start = Clock::now();
    std::optional<PlatformError> error =
        context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication);
    auto took = Clock::now() - start;
    timer.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorAppCancel);
    EXPECT_LT(took, 5s);
    std::string pid = slurp(state).substr(5);
    EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the pinentry was ended and reaped";

    // An invalidated context never asks again.
    fs::remove(log);
    EXPECT_EQ(context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication)->code,
              LAErrorAppCancel);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(Authentication, WithoutFprintdBiometryIsNotAvailableAndNothingPrompts) {
    auto context = service.newContext();
    std::optional<PlatformError> error;
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics,
                                            &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorBiometryNotAvailable);
    EXPECT_EQ(
        context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics)->code,
        LAErrorBiometryNotAvailable);

    // Device-owner authentication: the pinentry program is there and runnable.
    EXPECT_TRUE(context->canEvaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication, nullptr));
    usePinentry(dir.path() / "missing");
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication, nullptr));
    EXPECT_FALSE(fs::exists(log)) << "asking whether it can be evaluated never prompts";
}

} // namespace
} // namespace halvo::keychain::authentication
