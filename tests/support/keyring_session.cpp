/*
 * Builds a throwaway desktop session from real daemons: a D-Bus session bus first, then optionally
 * a keyring daemon, or later a service given by the test, that owns the Secret Service name. The
 * bus has to come first, because the address it prints becomes part of the environment handed to
 * everything started afterwards. spawn records each daemon in a process-wide set and stop takes it
 * out again, so an exit handler can kill whatever is left. Activation requests are redirected to
 * commands that only create marker files in the session's directory, which the query methods look
 * for.
 */
#include "support/keyring_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

using namespace std::chrono_literals;

// The same directories, in the same order, as resolve tries; change both together.
constexpr const char* kSearchPath = "/usr/bin:/bin";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("keyring session: " + what);
}

// Daemons still running when the process exits without destroying their
// session (an exception, exit() from a failed assertion) are killed then.
std::mutex liveMutex;
std::set<pid_t> live;

// Reaps each process after the kill, so none is still running when the exit handler returns.
void killLeftovers() {
    std::lock_guard lock(liveMutex);
    for (pid_t pid : live) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    live.clear();
}

// The first call registers the exit handler, so a process that starts no daemon has none.
void track(pid_t pid) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(killLeftovers); });
    std::lock_guard lock(liveMutex);
    live.insert(pid);
}

// Must follow the reaping of pid: the system may give the number to another process, which
// killLeftovers would then hit.
void untrack(pid_t pid) {
    std::lock_guard lock(liveMutex);
    live.erase(pid);
}

// execve searches no PATH, so a bare name has to become a full path here. A name containing a
// slash is returned unchecked; one found in neither directory throws.
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    for (const char* dir : {"/usr/bin/", "/bin/"})
        if (access((dir + program).c_str(), X_OK) == 0) return dir + program;
    fail(program + " is not installed");
}

// Starts a daemon that dies with the test process. fds: the child's standard
// input and output, and optionally descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in, int out, int fd3 = -1,
            std::optional<std::pair<uid_t, gid_t>> user = std::nullopt) {
    // Built before the fork: in a process with several threads, the child may only make
    // async-signal-safe calls until it execs, and allocating memory is not one of them.
    ExecArguments exec(argv, env);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between fork and prctl would send no death signal any more. The child
        // then already has another parent, so comparing with the pid saved before the fork closes
        // that gap.
        if (getppid() != parent) _exit(1);
        setpgid(0, 0); // a terminal's Ctrl-C reaches the test, which then stops us
        // The descriptors made by dup2 do not inherit close-on-exec, so they survive execve while
        // the O_CLOEXEC originals vanish.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (fd3 >= 0) dup2(fd3, 3);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (user &&
            (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0))
            _exit(126);
        execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    track(pid);
    return pid;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    if (!file) fail("cannot write " + path.string());
}

// Asking the bus for this name runs touch, which ends without ever owning the name. The caller
// gets an error, and the marker file stays as evidence.
std::string serviceFile(const std::string& name, const std::filesystem::path& marker) {
    return "[D-BUS Service]\nName=" + name + "\nExec=/usr/bin/touch " + marker.string() + "\n";
}

} // namespace

// home_ and runtime_ are built from dir_, which therefore has to stay declared before them.
KeyringSession::KeyringSession(KeyringOptions options)
    : user_(options.user), extra_(std::move(options.environment)), home_(dir_.path() / "home"),
      runtime_(dir_.path() / "run") {
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The top directory changes owner too, since the bus creates its socket there and the
    // activation commands create their markers there, both as this user.
    if (user_)
        for (const auto& path : {dir_.path(), home_, runtime_})
            if (chown(path.c_str(), user_->first, user_->second) != 0)
                fail("cannot give the session's directories to its user");
    // A constructor that throws gets no destructor call, so daemons already started must be
    // stopped here.
    try {
        startBus();
        if (options.keyring) {
            startKeyring(options.password);
            waitForService(keyring_);
        }
    } catch (...) {
        stop(keyring_);
        stop(bus_);
        throw;
    }
}

// The bus goes last, so that the daemons using it do not lose their connection before they are
// told to stop.
KeyringSession::~KeyringSession() {
    stop(service_);
    stop(keyring_);
    stop(bus_);
}

void KeyringSession::startBus() {
    auto services = dir_.path() / "services";
    std::filesystem::create_directory(services);
    writeFile(services / "org.freedesktop.secrets.service",
              serviceFile("org.freedesktop.secrets", dir_.path() / "activated"));
    for (const char* prompter :
         {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"})
        writeFile(services / (std::string(prompter) + ".service"),
                  serviceFile(prompter, dir_.path() / "prompted"));
    // With unix:dir the bus picks a socket name of its own in the directory, so the address is
    // known only once the daemon has printed it.
    writeFile(dir_.path() / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:dir=" +
                  dir_.path().string() +
                  "</listen>\n"
                  "  <servicedir>" +
                  services.string() +
                  "</servicedir>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");

    int address[2];
    if (pipe2(address, O_CLOEXEC) != 0) fail("pipe");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    bus_ = spawn({resolve("dbus-daemon"), "--config-file=" + (dir_.path() / "bus.conf").string(),
                  "--nofork", "--print-address=3"},
                 {{"PATH", kSearchPath}, {"HOME", home_.string()}}, null, null, address[1], user_);
    close(null);
    // With the parent's copy of the write end closed, a daemon that dies early gives end of file
    // at once instead of a wait for the full 10 seconds.
    close(address[1]);

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The address can arrive in pieces, so they are collected up to the newline. Each poll gets
    // only the time left: after 3 s of waiting, about 7000 ms.
    while (line.find('\n') == std::string::npos) {
        pollfd p{address[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = read(address[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(address[0]);
    if (line.find('\n') == std::string::npos) fail("dbus-daemon gave no address");
    busAddress_ = line.substr(0, line.find('\n'));
}

// Needs busAddress_, which environment() passes on, so startBus must have run.
void KeyringSession::startKeyring(const std::string& password) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    int log = open((dir_.path() / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    keyring_ =
        spawn({resolve("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
              environment(), in[0], log, -1, user_);
    close(in[0]);
    close(log);
    // If the daemon has already gone, the write below should fail with an error and not end the
    // test process. The setting holds for the whole process and remains after this call.
    std::signal(SIGPIPE, SIG_IGN);
    if (write(in[1], password.data(), password.size()) != static_cast<ssize_t>(password.size()))
        fail("cannot hand the keyring its password");
    // The daemon reads the password up to end of file, so it does not go on until this end is
    // closed.
    close(in[1]);
}

// argv must not be empty. service_ holds a single pid, so stop a running service before starting
// the next. Output is appended to service.log, which keeps the log of earlier services in the same
// session.
void KeyringSession::startService(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    int log = open((dir_.path() / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600);
    std::vector<std::string> resolved = argv;
    resolved[0] = resolve(argv[0]);
    service_ = spawn(resolved, environment(), in[0], log, -1, user_);
    close(in[0]);
    close(log);
    std::signal(SIGPIPE, SIG_IGN);
    if (!input.empty() &&
        write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        fail("cannot hand the service its input");
    close(in[1]);
    waitForService(service_);
}

void KeyringSession::stopService() {
    stop(service_);
}

// Takes the pid by reference to clear it when the daemon turns out to have ended, so that a later
// stop does not signal a number already reaped. On a timeout the pid is kept, and the daemon is
// left for stop.
void KeyringSession::waitForService(pid_t& daemon) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // NameHasOwner only asks the bus and activates nothing; a call to the service itself could
        // set off the activation marker.
        ProcessResult r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                               "--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
        if (r.status == 0 && r.out.find("true") != std::string::npos) return;
        // Zero means the daemon is still running; its pid means it has ended and has just been
        // reaped.
        if (waitpid(daemon, nullptr, WNOHANG) != 0) {
            untrack(daemon);
            daemon = -1;
            fail("the Secret Service ended");
        }
        std::this_thread::sleep_for(20ms);
    }
    fail("the Secret Service did not come up");
}

// Does nothing for a pid of -1, so it may be called repeatedly and for daemons never started.
void KeyringSession::stop(pid_t& pid) {
    if (pid <= 0) return;
    stopProcess(pid, 2s);
    untrack(pid);
    pid = -1;
}

void KeyringSession::killService() {
    for (pid_t* pid : {&service_, &keyring_})
        if (*pid > 0) {
            kill(*pid, SIGKILL);
            // The process is already killed; this reaps it and clears the pid.
            stop(*pid);
        }
}

void KeyringSession::killBus() {
    if (bus_ > 0) kill(bus_, SIGKILL);
    stop(bus_);
}

// The session's own four variables are set last, so they win over entries of the same name in the
// options.
std::map<std::string, std::string> KeyringSession::environment() const {
    std::map<std::string, std::string> env = extra_;
    env["HOME"] = home_.string();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    env["PATH"] = kSearchPath;
    return env;
}

ProcessResult KeyringSession::run(const std::vector<std::string>& argv,
                                  const std::string& input) const {
    std::vector<std::string> resolved = argv;
    resolved[0] = resolve(argv[0]);
    // The program is resolved first, so setpriv gets a full path. For user (1000, 1000), gdbus
    // becomes /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups -- /usr/bin/gdbus and its
    // arguments.
    if (user_)
        resolved.insert(resolved.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->first),
                         "--regid=" + std::to_string(user_->second), "--clear-groups", "--"});
    return runProcess(resolved, environment(), input);
}

void KeyringSession::lockDefaultCollection() const {
    ProcessResult r =
        run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
             "[objectpath '/org/freedesktop/secrets/aliases/default']"});
    if (r.status != 0) fail("Lock failed: " + r.err);
}

void KeyringSession::deleteLoginCollection() const {
    ProcessResult r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                           "--object-path", "/org/freedesktop/secrets/collection/login", "--method",
                           "org.freedesktop.Secret.Collection.Delete"});
    if (r.status != 0) fail("Delete failed: " + r.err);
}

// Nothing removes the marker, so once true this stays true for the rest of the session.
bool KeyringSession::promptRequested() const {
    return std::filesystem::exists(dir_.path() / "prompted");
}

bool KeyringSession::serviceActivationRequested() const {
    return std::filesystem::exists(dir_.path() / "activated");
}

} // namespace halvo::test
