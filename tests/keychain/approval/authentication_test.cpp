// The authentication service with a scripted pinentry standing in for the
// person, on a machine without fprintd.
#include "platform/authentication/SystemAuthentication.h"
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::keychain::authentication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = SystemAuthentication::Clock;

// A file that does not exist yet reads as an empty string, which lets callers poll for one that
// another process has still to write.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the service at a fresh directory for each test: the pinentry program comes from a
// gpg-agent.conf there, and the scripted pinentry's log and state files show what it was asked.
// Members initialise in order, so dir must stay ahead of the paths built from it.
class Authentication : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path log = dir.path() / "pinentry.log";
    fs::path state = dir.path() / "pinentry.state";
    std::optional<Clock::time_point> deadline;
    // The callback reads the member at each call, so a test can set or clear deadline after the
    // service has been built.
    SystemAuthentication service{[this] { return deadline; }};

    void SetUp() override {
        setenv("GNUPGHOME", dir.path().c_str(), 1);
        // No socket exists at this address, so an fprintd running on the machine itself cannot
        // answer.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
               1);
        setenv("SCRIPTED_PINENTRY_LOG", log.c_str(), 1);
        setenv("SCRIPTED_PINENTRY_STATE", state.c_str(), 1);
        usePinentry(SCRIPTED_PINENTRY);
    }

    // Opening the stream truncates the file, so a later call replaces the earlier program. The
    // temporary stream closes at the end of the statement, before the service can look.
    void usePinentry(const fs::path& program) {
        std::ofstream(dir.path() / "gpg-agent.conf")
            << "pinentry-program " << program.string() << "\n";
    }

    // Evaluates the policy while another thread, as the timer would,
    // invalidates the context once `file` shows that the person is being
    // asked. The answer, and whether it came within a few seconds.
    std::pair<std::optional<PlatformError>, bool>
    evaluateUntilInvalidated(Policy policy, const fs::path& file, const std::string& asked) {
        auto context = service.newContext();
        std::thread timer([&] {
            // Waiting for the text proves that the evaluation is really pending when invalidate
            // arrives from this second thread.
            while (slurp(file).find(asked) == std::string::npos)
                std::this_thread::sleep_for(10ms);
            context->invalidate();
        });
        auto start = Clock::now();
        std::optional<PlatformError> error = context->evaluatePolicy(policy);
        bool soon = Clock::now() - start < 5s;
        timer.join();
        // An invalidated context never asks again.
        fs::remove(file);
        // The file was removed just before, so finding it again would mean that this second
        // evaluation had asked somebody.
        EXPECT_EQ(context->evaluatePolicy(policy)->code, LAErrorAppCancel);
        EXPECT_FALSE(fs::exists(file));
        return {error, soon};
    }

    std::optional<PlatformError> confirm(const char* mode, const std::string& reason = "Sign it") {
        setenv("SCRIPTED_PINENTRY", mode, 1);
        auto context = service.newContext();
        context->setLocalizedReason(reason);
        // No earlier success may be reused, so each call must produce its own prompt.
        context->setTouchIDAuthenticationAllowableReuseDuration(0);
        return context->evaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication);
    }
};

constexpr auto LA = ErrorDomain::LAErrorDomain;

TEST_F(Authentication, PresenceAnswersBecomeAuthenticationCodes) {
    // An empty code means success. Closing the prompt and declining it both count as the user's
    // cancel, while a prompt that runs out of time is the system's.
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
    // With no program to start, the scripted "ok" is never given, and the result is the same code
    // as for a pinentry that vanishes.
    usePinentry(dir.path() / "missing");
    EXPECT_EQ(confirm("ok")->code, LAErrorBiometryNotAvailable);
}

TEST_F(Authentication, ThePromptShowsTheReasonAndEndsWithTheContextsTime) {
    // Slightly less than 7.5 seconds remain when the prompt is made, and 8 is expected, so the
    // time is rounded up. The half second leaves slack: the answer stays 8 until 7 seconds or less
    // remain.
    deadline = Clock::now() + 7500ms;
    EXPECT_FALSE(confirm("ok", "Allow 'deploy' 100%?"));
    std::string asked = slurp(log);
    // The percent sign is the escape character of the pinentry protocol, so it must travel as %25;
    // the quotes pass unchanged.
    EXPECT_NE(asked.find("SETDESC Allow 'deploy' 100%25?\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("SETTIMEOUT 8\n"), std::string::npos) << asked;

    // Starting a new log makes sure the timeout found below belongs to the second prompt.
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
    // The first and last match differ only if there are at least two; with none, both are npos and
    // the check fails too.
    EXPECT_NE(asked.find("CONFIRM"), asked.rfind("CONFIRM"));
}

TEST_F(Authentication, InvalidatingEndsThePendingPromptAtOnce) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    auto [error, soon] =
        evaluateUntilInvalidated(Policy::LAPolicyDeviceOwnerAuthentication, log, "CONFIRM");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorAppCancel);
    EXPECT_TRUE(soon);
    // The process id follows a five-character prefix in the state file.
    std::string pid = slurp(state).substr(5);
    // Signal 0 delivers nothing and only tests whether the process exists. A child that had ended
    // but was not yet waited for would still be found, so -1 shows that it was reaped as well.
    EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the pinentry was ended and reaped";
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
    // The same context changes its answer once the configuration does, so the program is looked up
    // at each question and not remembered.
    usePinentry(dir.path() / "missing");
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication, nullptr));
    EXPECT_FALSE(fs::exists(log)) << "asking whether it can be evaluated never prompts";
}

// A private bus with an fprintd stand-in on it, as the system bus; both are
// killed when the fixture goes (or with the test process).
class Fingerprints : public Authentication {
protected:
    fs::path fprintdLog = dir.path() / "fprintd.log";
    std::vector<pid_t> children;

    // Runs before the fixture's members are destroyed, so both processes are gone before their
    // directory is. Waiting after the kill leaves no zombies.
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Runs a program with its standard output on a pipe and its errors discarded. When out is
    // given, the caller receives the read end and must close it.
    pid_t spawn(std::vector<std::string> argv, int* out = nullptr) {
        int pipeFds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy that
        // dup2 makes as descriptor 1 stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before prctl took effect, in which case no signal would
            // ever come; a changed parent id reveals that.
            if (getppid() != parent) _exit(127);
            dup2(pipeFds[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only if execvp failed. Unlike exit, _exit does not run the test process's
            // exit handlers or flush its copied buffers.
            _exit(127);
        }
        // While the parent held the write end, a read would never see end of file if the child
        // died early.
        close(pipeFds[1]);
        if (out)
            *out = pipeFds[0];
        else
            close(pipeFds[0]);
        children.push_back(pid);
        return pid;
    }

    // Starts the bus and an fprintd with these fingers and this scan result.
    void startFprintd(const char* enrolled, const char* result) {
        fs::path socket = dir.path() / "system-bus";
        std::string address = "unix:path=" + socket.string();
        spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address});
        // Waits at most 500 times 10 ms, about 5 seconds, for the bus to create its socket.
        for (int i = 0; i < 500 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(10ms);
        // Replaces the dead address from SetUp. These variables must be set before the spawn
        // below, because the child inherits its environment at the fork.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        setenv("FAKE_FPRINTD_ENROLLED", enrolled, 1);
        setenv("FAKE_FPRINTD_RESULT", result, 1);
        setenv("FAKE_FPRINTD_LOG", fprintdLog.c_str(), 1);
        int out = -1;
        spawn({FAKE_FPRINTD}, &out);
        char ready[6] = {};
        ASSERT_EQ(read(out, ready, 5), 5);
        close(out);
        ASSERT_STREQ(ready, "ready");
    }

    std::optional<PlatformError> verify() {
        return service.newContext()->evaluatePolicy(
            Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics);
    }
};

TEST_F(Fingerprints, AReaderWithAnEnrolledFingerConfirmsOnAMatch) {
    startFprintd("right-index-finger", "verify-match");
    std::optional<PlatformError> error;
    EXPECT_TRUE(service.newContext()->canEvaluatePolicy(
        Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics, &error));
    // Takes the pinentry away, so only the fingerprint reader can make the next answer true.
    usePinentry(dir.path() / "missing");
    EXPECT_TRUE(
        service.newContext()->canEvaluatePolicy(Policy::LAPolicyDeviceOwnerAuthentication, nullptr))
        << "biometry alone is device-owner authentication";
    EXPECT_FALSE(verify());
    // Two availability questions and one verification each look up the device and its fingers.
    // Only the verification claims the reader, and it stops the scan and releases the device
    // afterwards.
    EXPECT_EQ(slurp(fprintdLog), "GetDefaultDevice\nListEnrolledFingers\nGetDefaultDevice\n"
                                 "ListEnrolledFingers\nGetDefaultDevice\nListEnrolledFingers\n"
                                 "Claim\nVerifyStart\nVerifyStop\nRelease\n");
}

TEST_F(Fingerprints, AMismatchFails) {
    startFprintd("right-index-finger", "verify-no-match");
    EXPECT_EQ(verify()->code, -1);
}

TEST_F(Fingerprints, AReaderWithoutAnEnrolledFingerIsNotEnrolled) {
    // The scan would match if it ran, so an error can only come from the empty list of fingers.
    startFprintd("", "verify-match");
    std::optional<PlatformError> error;
    EXPECT_FALSE(service.newContext()->canEvaluatePolicy(
        Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorBiometryNotEnrolled);
    EXPECT_EQ(verify()->code, LAErrorBiometryNotEnrolled);
    EXPECT_EQ(slurp(fprintdLog).find("Claim"), std::string::npos);
}

TEST_F(Fingerprints, InvalidatingEndsAPendingScan) {
    startFprintd("right-index-finger", "hang");
    // The helper also checks that a second evaluation leaves no new fprintd log, so an invalidated
    // context does not even look up the device.
    auto [error, soon] = evaluateUntilInvalidated(
        Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics, fprintdLog, "VerifyStart");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorAppCancel);
    EXPECT_TRUE(soon);
}

} // namespace
} // namespace halvo::keychain::authentication
