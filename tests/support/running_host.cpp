/*
 * Keeps a run of the signed host going with its input open and finds the broker below it through
 * /proc. The constructor starts the host and sends the first request; brokerPid, inputTaken and
 * write work on the live run, and finish ends it. Since finish spends the pid and descriptors in
 * child_, those calls belong before it, and the destructor then has nothing left to kill or close.
 */
#include "support/running_host.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::test {

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// Lists the children forked by the process's main thread; a process that is already gone gives an
// empty list.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

std::string CommandName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Tests the condition before the clock, so it is tried at least once, and then about every 5 ms.
template <class Done> bool WaitFor(Done done) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

bool BecomeOrdinary() {
    if (geteuid() != 0) return true;
    // Setting the securebits takes a capability itself, so it comes before capset drops them all.
    // The locked bits keep uid 0 from getting capabilities back at a later execve.
    if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each capability set into two 32-bit halves, hence two elements; all zero
    // clears every set.
    __user_cap_data_struct data[2]{};
    return syscall(SYS_capset, &header, data) == 0;
}

RunningHost::RunningHost(const SignedHost& signedHost, const HostRun& options,
                         const std::filesystem::path& cwd, bool ordinary) {
    HostCommand command = signedHost.command(options, true);
    ProcessOptions start;
    start.cwd = cwd.string();
    if (ordinary) start.prepare = BecomeOrdinary;
    child_ = startProcess(ExecArguments(command.argv, command.env), start);
    // Set before the first write, so a host that has already gone shows up as an exception from
    // write and not as a deadly signal.
    std::signal(SIGPIPE, SIG_IGN);
    write(options.request);
}

RunningHost::~RunningHost() {
    if (child_.pid > 0) {
        kill(child_.pid, SIGKILL);
        waitpid(child_.pid, nullptr, 0);
    }
    for (int fd : {child_.input, child_.output, child_.error})
        if (fd >= 0) close(fd);
}

pid_t RunningHost::brokerPid() {
    pid_t broker = -1;
    WaitFor([&] {
        // Programs between host and broker make the broker a deeper descendant, so each try walks
        // the whole tree again from the host.
        std::vector<pid_t> pending{child_.pid};
        while (!pending.empty()) {
            pid_t pid = pending.back();
            pending.pop_back();
            for (pid_t child : ChildrenOf(pid)) {
                if (CommandName(child) == "halvo-keychain") {
                    broker = child;
                    return true;
                }
                pending.push_back(child);
            }
        }
        return false;
    });
    return broker;
}

bool RunningHost::inputTaken() {
    return WaitFor([&] {
        int waiting = 0;
        // On a pipe, FIONREAD counts the bytes not yet read, even when asked at the write end.
        return ioctl(child_.input, FIONREAD, &waiting) == 0 && waiting == 0;
    });
}

void RunningHost::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(child_.input, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the host no longer reads its input");
        done += static_cast<std::size_t>(n);
    }
}

HostResult RunningHost::finish() {
    return HostResultFrom(finishProcess(child_, {}));
}

} // namespace halvo::test
