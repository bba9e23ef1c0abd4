/*
 * Runs swtpm as a child process for tests, inside a network namespace that the test process first
 * moves itself into. IsolateNetwork records its success in gIsolated, and start() refuses to run
 * without it. Starting forks the child, notes its pid in gRunning and polls the port until it
 * answers; stopping signals and reaps the child, then gives the port time to fall silent. gMutex
 * guards gRunning, which start(), stop() and the exit handler share.
 */
#include "support/tpm_simulator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

bool gIsolated = false;

std::string Failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool WriteFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The id map files under /proc take their content in a single write, so a short write counts
    // as failure instead of being continued.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A new network namespace has only a loopback interface, and it is down.
std::optional<std::string> LoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed("socket");
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    // The flags are read first so that adding IFF_UP keeps those the interface already has.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    std::optional<std::string> error;
    // Built before close(), which could overwrite errno.
    if (!up) error = Failed("bringing up lo");
    ::close(fd);
    return error;
}

// Tries the plain unshare first, which needs privilege, then falls back to a new user namespace,
// in which the process gains the capability it lacked. An empty result means success; when both
// attempts fail, the text carries both reasons.
std::optional<std::string> Isolate() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::string privileged = Failed("unshare(CLONE_NEWNET)");
        // Read before the second unshare, because inside the new user namespace the ids are
        // unmapped until the maps are written. For uid 1000 the map line is "1000 1000 1": one id,
        // mapped to itself. An unprivileged process must deny setgroups before it may write
        // gid_map.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return privileged + "; " + Failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // Unmapped, the process and its children would be nobody to their own files.
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return Failed("mapping the user namespace's ids");
    }
    return LoopbackUp();
}

// Every simulator still running, killed at exit however the test ends.
std::mutex gMutex;
std::set<pid_t> gRunning;

void KillAll() {
    std::lock_guard lock(gMutex);
    for (pid_t pid : gRunning) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    gRunning.clear();
}

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TpmSimulator::TpmSimulator() {
    // Registered once, however many simulators are made. Exit handlers run in reverse order of
    // registration, so KillAll still finds gRunning alive.
    static bool registered = (std::atexit(KillAll), true);
    (void)registered;
    start();
}

TpmSimulator::~TpmSimulator() {
    stop();
}

void TpmSimulator::start() {
    if (pid_ > 0) return;
    if (!gIsolated)
        throw std::logic_error("the TPM simulator runs only in a network namespace "
                               "of the test's own (IsolateNetwork)");
    if (!state_) state_.emplace();
    // Checked before the fork, since the wait below could not tell a foreign listener from the new
    // child.
    if (Accepts(kPort)) throw std::runtime_error("another TPM simulator holds port 2321");
    std::string state = "dir=" + state_->path().string();
    std::vector<std::string> args = {"swtpm",
                                     "socket",
                                     "--tpm2",
                                     "--server",
                                     "type=tcp,port=2321,bindaddr=127.0.0.1",
                                     "--ctrl",
                                     "type=tcp,port=2322,bindaddr=127.0.0.1",
                                     "--tpmstate",
                                     state,
                                     "--flags",
                                     "not-need-init,startup-clear"};
    // The pointers lead into args, which must stay unchanged until the exec. Building them before
    // the fork leaves the child only system calls to make.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::lock_guard lock(gMutex);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::execvp("swtpm", argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    gRunning.insert(pid);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries every 20 ms for up to 10 seconds. A child that has already exited, for instance with
    // 127 because swtpm could not be executed, ends the wait early.
    while (!Accepts(kPort)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > until) {
            gRunning.erase(pid);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("swtpm did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void TpmSimulator::stop() {
    if (pid_ <= 0) return;
    std::lock_guard lock(gMutex);
    ::kill(pid_, SIGTERM);
    // A signal can interrupt the wait; the retry makes sure the child is reaped before its pid is
    // forgotten.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    gRunning.erase(pid_);
    pid_ = -1;
    // The port is free once the listener is gone.
    for (int i = 0; i < 100 && Accepts(kPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The process must be gone before its state directory is dropped; start() then finds state_ empty
// and makes a new one.
void TpmSimulator::replace() {
    stop();
    state_.reset();
    start();
}

std::vector<std::string> TpmSimulator::transientHandles() const {
    ProcessResult r = runProcess({"/usr/bin/tpm2_getcap", "handles-transient"},
                                 {{"TPM2TOOLS_TCTI", kTcti}, {"PATH", "/usr/bin:/bin"}});
    if (r.status != 0) throw std::runtime_error("tpm2_getcap failed: " + r.err);
    std::vector<std::string> handles;
    std::istringstream lines(r.out);
    // Each handle is a list item in the tool's output: "- 0x80000000" yields "0x80000000". Other
    // lines are ignored, so no items give an empty vector.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("- ")) handles.push_back(line.substr(2));
    return handles;
}

std::optional<std::string> IsolateNetwork() {
    // The static initialiser runs once, so later calls return the stored answer and never unshare
    // again.
    static const std::optional<std::string> failure = [] {
        std::optional<std::string> reason = Isolate();
        gIsolated = !reason;
        if (reason) reason = "no network namespace of its own for the TPM simulator: " + *reason;
        return reason;
    }();
    return failure;
}

int RunTestsWithSimulator(int argc, char** argv, TpmSimulator*& simulator) {
    // An empty optional means success, hence the negation. Isolation comes before the test
    // framework is set up, while the process should still have one thread.
    bool isolated = !IsolateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) return RUN_ALL_TESTS();
    TpmSimulator tpm;
    simulator = &tpm;
    int status = RUN_ALL_TESTS();
    simulator = nullptr;
    return status;
}

} // namespace halvo::test
