/*
 * Starts an Xvfb server as a child process and drives its clients by running command-line tools
 * against it. The constructor forks the server and reads the chosen display number from a pipe;
 * that number becomes display_, which each later helper run receives as DISPLAY. Helpers go
 * through runBounded, and their exit status decides the result. The server is stopped by the
 * destructor, or by the constructor itself when startup fails.
 */
#include "support/virtual_screen.h"

#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvo::test {
namespace {

using namespace std::chrono_literals;

// Every helper is bounded, so a wedged X client fails the test instead of hanging it.
constexpr auto kHelperBound = 60s;

// Puts timeout in front of the command, so a bound of 60s runs "/usr/bin/timeout 60
// /usr/bin/xdotool ...". An expired bound gives a nonzero status, which callers treat like any
// other failure.
ProcessResult runBounded(std::chrono::seconds bound, std::vector<std::string> words,
                         const std::string& display) {
    words.insert(words.begin(), {"/usr/bin/timeout", std::to_string(bound.count())});
    return runProcess(words, {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}});
}

} // namespace

VirtualScreen::VirtualScreen() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    // Xvfb writes the display it took to descriptor 3 once it accepts clients.
    ExecArguments exec(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
        {{"PATH", "/usr/bin:/bin"}});
    // Opened before the fork, like the exec arguments, so the child needs only system calls.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        // In its own process group, Xvfb does not receive terminal signals meant for the tests,
        // such as Ctrl-C.
        setpgid(0, 0);
        if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || dup2(ready[1], 3) < 0)
            _exit(126);
        execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    close(null);
    // With the parent's copy of the write end closed, read() returns 0 as soon as Xvfb exits;
    // otherwise a failed start would use up the whole deadline.
    close(ready[1]);
    server_ = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + kHelperBound;
    while (pid > 0 && number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{ready[0], POLLIN, 0};
        // The one-second poll lets the loop look at the deadline again while the pipe is silent.
        if (poll(&p, 1, 1000) <= 0) continue;
        char chunk[16];
        ssize_t n = read(ready[0], chunk, sizeof chunk);
        if (n <= 0) break;
        number.append(chunk, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    // Only the newline proves the number complete, as a read may deliver part of it: "9" could be
    // the start of "99\n", which gives ":99".
    if (number.find('\n') == std::string::npos) {
        // A constructor that throws gets no destructor call, so the server has to be stopped here.
        stop();
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

VirtualScreen::~VirtualScreen() {
    stop();
}

void VirtualScreen::stop() {
    if (server_ <= 0) return;
    // SIGTERM lets Xvfb remove its lock file and socket.
    stopProcess(server_, 10s);
    server_ = -1;
}

std::string VirtualScreen::waitForWindow(const std::string& name,
                                         std::chrono::seconds bound) const {
    ProcessResult r = runBounded(
        bound, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", name}, display_);
    // Several matches come one per line, and the first is taken: "4194307\n4194310\n" gives
    // "4194307".
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// One xdotool run chains both commands, so the keys follow only after the focus change has been
// waited for.
bool VirtualScreen::press(const std::string& window, const std::vector<std::string>& keys) const {
    std::vector<std::string> words = {"/usr/bin/xdotool", "windowfocus", "--sync", window, "key"};
    words.insert(words.end(), keys.begin(), keys.end());
    return runBounded(kHelperBound, std::move(words), display_).status == 0;
}

bool VirtualScreen::type(const std::string& window, const std::string& text) const {
    // The "--" ends option parsing, so text that begins with a dash is still typed.
    return runBounded(kHelperBound,
                      {"/usr/bin/xdotool", "windowfocus", "--sync", window, "type", "--", text},
                      display_)
               .status == 0;
}

bool VirtualScreen::screenshot(const std::filesystem::path& png) const {
    return runBounded(kHelperBound, {"/usr/bin/import", "-window", "root", png.string()}, display_)
               .status == 0;
}

} // namespace halvo::test
