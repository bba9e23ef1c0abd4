/*
 * Forks a program with its standard streams redirected, and in the destructor closes its pipes,
 * waits for it and reaps it. The mutex in the control is shared with a canceller: the fork and the
 * store to `running` happen under one lock, the reap and the reset to -1 under another. When a
 * step of the constructor fails, pid_ stays -1 and the destructor has nothing to end.
 */
#include "pinentry/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::pinentry {

namespace {

// Waits for the child to end without reaping it, so its pid cannot be reused
// while cancel() may still signal it.
bool ended(pid_t pid, bool wait) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    for (;;) {
        // With WNOHANG and a child still running, waitid() also returns 0 but leaves si_pid at 0,
        // so the comparison gives false.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

} // namespace

ChildProcess::ChildProcess(ChildControl& control, const std::filesystem::path& program)
    : control_(control) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t parent = ::getpid();
    pid_t pid = -1;
    {
        std::lock_guard lock(control.mutex);
        // Tested under the same lock as the fork: a cancel comes either before it, and nothing
        // starts, or after `running` is set, and finds a pid to kill.
        if (!control.cancelled && null >= 0) pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec. The program
            // starts as if from a fresh session: nothing the tool ignores or
            // blocks, and nothing it prints reaches the tool's own output.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A parent that died before the prctl() took effect would send no death signal; the
            // changed parent pid shows that case.
            if (::getppid() != parent) ::_exit(127);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig)
                ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0 ||
                ::dup2(null, STDERR_FILENO) < 0)
                ::_exit(127);
            ::execv(path.c_str(), argv);
            ::_exit(127);
        }
        if (pid > 0) control.running = pid;
    }
    // The child's pipe ends must be closed here as well: with fromChild[1] still open in this
    // process, a read would never see end of file after the program ends.
    if (null >= 0) ::close(null);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid <= 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return;
    }
    pid_ = pid;
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    bool gone = false;
    // Up to 20 looks with 10 ms between them give the program about 200 ms to leave by itself; a
    // cancel cuts that short.
    for (int i = 0; i < 20 && !gone && !cancelled(); ++i) {
        gone = ended(pid_, false);
        if (!gone) ::usleep(10000);
    }
    if (!gone) {
        std::lock_guard lock(control_.mutex);
        ::kill(pid_, SIGKILL);
    }
    // The possibly long wait is done without the lock, so cancel() is not held up; the waitpid()
    // below then finds a child that has already ended.
    ended(pid_, true);
    std::lock_guard lock(control_.mutex);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    control_.running = -1;
}

bool ChildProcess::cancelled() {
    std::lock_guard lock(control_.mutex);
    return control_.cancelled;
}

} // namespace halvo::pinentry
