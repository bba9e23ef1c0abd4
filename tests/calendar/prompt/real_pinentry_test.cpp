// The access request as the person meets it: Debian's real pinentry programs
// on a virtual screen, the dialog's buttons pressed with the keyboard.
#include "e2e/tool_fixture.h"
#include "support/namespaces.h"
#include "support/virtual_screen.h"

#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvo::calendar::test {
namespace {

using namespace std::chrono_literals;
using halvo::test::ProcessResult;

// The tool and everything it starts (the pinentry; a session bus and the
// prompter that bus starts) in a process group of their own, killed whole
// when the run is over, however the test ends.
class ToolRun {
public:
    ToolRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
        : exec_(argv, env), child_(halvo::test::startProcess(exec_, {.prepare = ownGroup})),
          group_(child_.pid) {}
    ~ToolRun() {
        if (child_.pid <= 0) return;
        kill(-group_, SIGKILL);
        halvo::test::finishProcess(child_, "");
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Waits for the tool's answer; the pinentry gives up long before the tool does.
    ProcessResult finish() {
        ProcessResult result = halvo::test::finishProcess(child_, "");
        kill(-group_, SIGKILL);
        return result;
    }

private:
    static bool ownGroup() {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return setpgid(0, 0) == 0;
    }

    halvo::test::ExecArguments exec_;
    halvo::test::StartedProcess child_;
    pid_t group_;
};

class RealPinentry : public CalendarTool {
protected:
    RealPinentry() {
        extraEnv["DISPLAY"] = screen.display();
        // GTK then asks no session bus for an accessibility bus.
        extraEnv["NO_AT_BRIDGE"] = "1";
    }

    // Chosen as root chooses it: the system's /usr/bin/pinentry, here in the
    // test's own mount namespace.
    void usePinentry(const std::string& program) {
        system_.reset();
        system_.emplace("/usr/bin/" + program, "/usr/bin/pinentry");
        if (system_->failure()) GTEST_SKIP() << *system_->failure();
    }

    halvo::test::VirtualScreen screen;

private:
    std::optional<halvo::test::BoundFile> system_;
};

TEST_F(RealPinentry, TheButtonThePersonPressesDecides) {
    struct Case {
        const char* program;
        bool sessionBus; // pinentry-gnome3 asks the prompter on the session bus
        std::vector<std::string> keys;
        bool allow;
    };
    const Case cases[] = {
        // GTK 2 starts with the focus on "Don't Allow".
        {"pinentry-gtk-2", false, {"Tab", "Return"}, true},
        {"pinentry-gtk-2", false, {"Return"}, false},
        // The prompter's default button is "Allow"; Tab moves to "Don't Allow".
        {"pinentry-gnome3", true, {"Return"}, true},
        {"pinentry-gnome3", true, {"Tab", "Return"}, false},
    };
    fs::create_directories(PROMPT_SCREENSHOTS);
    for (const Case& c : cases) {
        std::string answer = c.allow ? "allow" : "deny";
        SCOPED_TRACE(std::string(c.program) + " " + answer);
        usePinentry(c.program);
        if (IsSkipped()) return;
        fs::remove(data / "privacy/calendars");
        std::vector<std::string> argv = {CALENDAR_BIN, "request-access"};
        if (c.sessionBus) argv.insert(argv.begin(), {"/usr/bin/dbus-run-session", "--"});
        ToolRun run(argv, env("UTC"));

        // The window's name is the title the tool sent.
        std::string window = screen.waitForWindow("^Halvo Brenn$", 60s);
        ASSERT_NE(window, "") << "no dialog came up";
        fs::path shot =
            fs::path(PROMPT_SCREENSHOTS) / (std::string(c.program) + "-" + answer + ".png");
        EXPECT_TRUE(screen.screenshot(shot));
        ASSERT_TRUE(screen.press(window, c.keys));
        ProcessResult r = run.finish();

        EXPECT_EQ(r.out, c.allow ? "{\"ok\":true,\"status\":\"full_access\"}\n"
                                 : errorLine("Calendar access was not granted (status: denied)."));
        EXPECT_EQ(r.status, c.allow ? 0 : 3);
        // Under dbus-run-session the bus and the prompter share the tool's standard error.
        if (!c.sessionBus) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(read(data / "privacy/calendars"), c.allow ? "full_access\n" : "denied\n");
    }
}

TEST_F(RealPinentry, PinentryGnome3WithoutASessionBusGrantsNothing) {
    // It falls back to its terminal dialog, which has no terminal here.
    usePinentry("pinentry-gnome3");
    if (IsSkipped()) return;
    auto r = run({"request-access"}, "UTC");
    EXPECT_EQ(r.out, errorLine("Calendar access was not granted (status: not_determined)."));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(data / "privacy/calendars"));
}

} // namespace
} // namespace halvo::calendar::test
