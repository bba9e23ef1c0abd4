/*
 * Runs a private system bus, polkitd and fprintd for a test process that is root, creates
 * throwaway users, and plays the person who types a password or lays a finger on the reader. The
 * constructor goes from users to tmpfs mounts with configuration, then to the bus and the daemons
 * that need it; stopAll takes this down again, also when the constructor fails halfway. Children
 * started through Spawn are recorded in gChildren and users in gUsers, so that an exit handler can
 * remove what no fixture has cleaned up. Waiting is done by polling against a deadline, and most
 * failures surface as exceptions from Fail.
 */
#include "support/system_services.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// createUser adds twelve hex digits, as in halvotest0a1b2c3d4e5f. DeleteStaleUsers wants both this
// prefix in the name and kUserMarker in the comment.
constexpr const char* kUserPrefix = "halvotest";
// Only users whose comment starts with this are ever deleted as left over.
constexpr const char* kUserMarker = "halvo throwaway test user of ";

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kFprintd = "/usr/libexec/fprintd";

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("system services: " + what);
}

// Reads errno, so no other call that may change it can come between the failure and this one.
std::string Failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Children and users still there when the process exits without destroying
// their fixture; the kernel kills the children if it dies instead, and the
// next run deletes the users.
std::mutex gMutex;
// A pid has to leave this set once it is reaped: the kernel may give the number to another
// process, and CleanUpAtExit sends SIGKILL to whatever is listed.
std::set<pid_t> gChildren;
// Names go in before useradd runs and come out after userdel, so the set covers a user through its
// whole life.
std::set<std::string> gUsers;

// The result is ignored, so deleting a user that is already gone is no error. --force removes the
// account even if it is still in use.
void DeleteUser(const std::string& name) {
    runProcess({"/usr/sbin/userdel", "--force", "--remove", name}, {{"PATH", kSearchPath}});
}

// Children go first, so that the users' processes have ended before their accounts are deleted.
void CleanUpAtExit() {
    std::lock_guard lock(gMutex);
    for (pid_t pid : gChildren) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    gChildren.clear();
    for (const auto& user : gUsers)
        DeleteUser(user);
    gUsers.clear();
}

void Track(pid_t pid) {
    // The static's initialiser registers the handler once, when the first child is tracked. Forked
    // children leave through execve or _exit, neither of which runs it.
    static bool registered = (std::atexit(CleanUpAtExit), true);
    (void)registered;
    std::lock_guard lock(gMutex);
    gChildren.insert(pid);
}

// Asks with SIGTERM and turns to SIGKILL when the grace has passed. With a grace of 0 ms the kill
// follows practically at once. Must be called without gMutex held, as it takes the lock itself at
// the end.
void Stop(pid_t pid, std::chrono::milliseconds grace = 2s) {
    // kill with 0 would signal the test's own process group and with -1 every process it may
    // reach. PolkitAgent uses -1 for an agent that has already been reaped.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + grace;
    // waitpid gives 0 only while the child runs. The pid of an ended child and -1 for one reaped
    // earlier both end the loop.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(gMutex);
    gChildren.erase(pid);
}

struct SpawnOptions {
    // User and group id the child changes to before it executes its program; unset, it stays root.
    std::optional<std::pair<uid_t, gid_t>> as{};
    int output = -1;   // standard output and error; -1: /dev/null
    int terminal = -1; // a terminal's slave side: the child's controlling terminal and stdio
    // Becomes descriptor 4 in the child, the number startAgent names to pkttyagent with
    // --notify-fd.
    int fd4 = -1;
    bool ptraceCapability = false; // kept through `as`, alone, and ambient
};

// What systemd does for CapabilityBoundingSet= and AmbientCapabilities=.
bool KeepOnlyPtraceAcross(const std::pair<uid_t, gid_t>& as) {
    // Dropping from the bounding set needs a capability that the process loses with setuid, so it
    // comes first. EINVAL means that the running kernel does not know a capability the headers
    // list, and there is nothing to drop.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (cap != CAP_SYS_PTRACE && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return false;
    // PR_SET_KEEPCAPS preserves the permitted set through setuid, but the effective set is still
    // cleared. Groups and gid are therefore changed while the process is still root, and the user
    // id last.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(as.second) != 0 || ::setuid(as.first) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // CAP_SYS_PTRACE is below 32, so it lies in the first word; the second stays zero. Raising an
    // ambient capability requires it in both the permitted and the inheritable set, and the
    // ambient set is what carries it through execve for an ordinary program.
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_SYS_PTRACE;
    return ::syscall(SYS_capset, &header, data) == 0 &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_PTRACE, 0, 0) == 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const SpawnOptions& options = {}) {
    // Built before the fork: in the child of a process with several threads, allocating memory
    // could wait forever for a lock that another thread held.
    ExecArguments exec(argv, env);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) Fail(Failed("/dev/null"));
    int output = options.output >= 0 ? options.output : null;
    // Taken before the fork so the child can tell whether its parent is still the same.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) Fail(Failed("fork"));
    if (pid == 0) {
        if (options.terminal >= 0) {
            // Only a session leader without a terminal can acquire one, so setsid comes first.
            // Errors in the child end in _exit, since an exception would unwind a second copy of
            // the test program.
            if (::setsid() < 0 || ::ioctl(options.terminal, TIOCSCTTY, 0) != 0) ::_exit(126);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(options.terminal, fd);
        } else {
            ::setpgid(0, 0);
            ::dup2(null, 0);
            ::dup2(output, 1);
            ::dup2(output, 2);
        }
        if (options.fd4 >= 0 && ::dup2(options.fd4, 4) != 4) ::_exit(126);
        if (options.as && options.ptraceCapability) {
            if (!KeepOnlyPtraceAcross(*options.as)) ::_exit(126);
        } else if (options.as &&
                   (::setgroups(0, nullptr) != 0 || ::setgid(options.as->second) != 0 ||
                    ::setuid(options.as->first) != 0))
            ::_exit(126);
        // After setuid, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl, its death signal will never come; a changed parent
        // pid shows that case. The signal is tied to the thread that forked, so Spawn has to be
        // called from a thread that outlives the child.
        if (::getppid() != parent) ::_exit(1);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(null);
    Track(pid);
    return pid;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Closing first flushes the buffer, so the check below also sees errors that appear only then.
    file.close();
    if (!file) Fail("cannot write " + path.string());
}

// Gives two digits for each byte: 6 bytes make 12 digits.
std::string RandomHex(int bytes) {
    std::random_device random;
    std::string hex;
    for (int i = 0; i < bytes; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", random() & 0xff);
        hex += digits;
    }
    return hex;
}

// A pid alone could have been reused by another process; together with the start time it names one
// process. startTime throws for a process that is gone, which counts as not alive.
bool Alive(pid_t pid, std::uint64_t start) {
    try {
        return SystemServices::startTime(pid) == start;
    } catch (const std::exception&) {
        return false;
    }
}

// Users of runs killed before they could delete them; a run still going
// keeps its own.
void DeleteStaleUsers() {
    // Names are collected first and deleted after the loop, because userdel rewrites the user
    // database that getpwent is reading.
    std::vector<std::string> stale;
    ::setpwent();
    while (passwd* entry = ::getpwent()) {
        std::string name = entry->pw_name, comment = entry->pw_gecos ? entry->pw_gecos : "";
        if (!name.starts_with(kUserPrefix) || !comment.starts_with(kUserMarker)) continue;
        std::istringstream owner(comment.substr(std::strlen(kUserMarker)));
        pid_t pid = 0;
        std::uint64_t start = 0;
        // The comment ends in the pid and start time of the owning run, such as "4242 998877". A
        // comment without two readable numbers has no owner that could be alive, so its user is
        // deleted too.
        if (owner >> pid >> start && Alive(pid, start)) continue;
        stale.push_back(name);
    }
    ::endpwent();
    for (const auto& name : stale)
        DeleteUser(name);
}

// In the machine's own user namespace the map reads "0 0 4294967295". Root of a container with "0
// 100000 65536" fails on the second number, although its effective uid is 0.
bool RootOfTheMachine() {
    if (::geteuid() != 0) return false;
    std::istringstream map(ReadFile("/proc/self/uid_map"));
    std::uint64_t inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295u;
}

// auth_self asks for the password of the subject's own user and not an administrator's. Without
// the "_keep" form polkit remembers no approval, so each check asks again.
std::string PolicyFile() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy "
                       "Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
                       "<policyconfig>\n"
                       "  <action id=\"") +
           SystemServices::kAction +
           "\">\n"
           "    <description>Confirm a test approval</description>\n"
           "    <message>A test asks for your password</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_self</allow_any>\n"
           "      <allow_inactive>auth_self</allow_inactive>\n"
           "      <allow_active>auth_self</allow_active>\n"
           "    </defaults>\n"
           "  </action>\n"
           "</policyconfig>\n";
}

// fprintd's own policy wants an active session, which there is none of
// without logind; the test action is left to its defaults.
std::string FprintRules(const std::string& user) {
    // The name goes into the JavaScript unescaped, which works because createUser builds names
    // from letters and digits only. For other actions and users the function returns nothing, and
    // polkit goes on to its other rules and defaults.
    return "polkit.addRule(function(action, subject) {\n"
           "    if (action.id.indexOf(\"net.reactivated.fprint.device.\") == 0 &&\n"
           "        (subject.user == \"root\" || subject.user == \"" +
           user +
           "\"))\n"
           "        return polkit.Result.YES;\n"
           "});\n";
}

// A service's own file with its user's name filled in.
std::string ForServiceUser(const std::filesystem::path& file, const std::string& user) {
    std::string text = ReadFile(file);
    const std::string placeholder = "@SERVICE_USER@";
    // The search resumes behind the inserted name, so a name that contained the placeholder could
    // not cause an endless loop. An empty user just removes the placeholder.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + user.size()))
        text.replace(at, placeholder.size(), user);
    return text;
}

// Later matching rules win on D-Bus. The default policy refuses owning names and calling methods,
// root is then allowed both, and the included service files and the given policies open what each
// service needs. They are therefore listed last.
std::string BusConfig(const std::vector<std::filesystem::path>& policies, bool activation) {
    std::string includes;
    for (const auto& policy : policies)
        includes += "  <include>" + policy.string() + "</include>\n";
    // The launch helper takes only a bus of the user its own configuration names.
    if (activation)
        includes +=
            "  <user>messagebus</user>\n"
            "  <standard_system_servicedirs/>\n"
            "  <servicehelper>/usr/lib/dbus-1.0/dbus-daemon-launch-helper</servicehelper>\n";
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <deny own=\"*\"/>\n"
           "    <deny send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
           "  </policy>\n"
           "  <policy user=\"root\">\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "  </policy>\n"
           "  <includedir>/usr/share/dbus-1/system.d</includedir>\n"
           "  <includedir>/etc/dbus-1/system.d</includedir>\n" +
           includes + "</busconfig>\n";
}

// An error or no reply within two seconds counts as "no owner", so callers can poll this while a
// daemon starts.
bool NameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    // "b" is written as a gboolean, which is the size of an int; the address of a C++ bool would
    // be too small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

} // namespace

// Returns the first reason found. Root is checked before the mount namespace, since making one
// needs that privilege.
std::optional<std::string> SystemServicesUnavailable() {
    if (!RootOfTheMachine()) return "the real system services need root of the machine";
    if (auto failure = IsolateMounts()) return "no mount namespace of its own: " + *failure;
    for (const char* program :
         {kPolkitd, kFprintd, "/usr/lib/polkit-1/polkit-agent-helper-1", "/usr/bin/pkttyagent",
          "/usr/bin/dbus-daemon", "/usr/bin/fprintd-enroll", "/usr/sbin/useradd",
          "/usr/sbin/userdel", "/usr/sbin/chpasswd", "/usr/bin/sleep", "/usr/bin/setpriv"})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    if (!std::filesystem::is_directory("/run/dbus")) return "there is no /run/dbus to mount over";
    return std::nullopt;
}

int RunTestsWithSystemServices(int argc, char** argv) {
    // The answer is not lost by ignoring it: SystemServicesUnavailable asks again and reports the
    // same reason, so tests can skip instead of the whole program failing. It runs ahead of the
    // test framework because no thread may exist yet.
    IsolateMounts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

SystemServices::SystemServices(SystemServicesOptions options) {
    if (auto reason = SystemServicesUnavailable()) Fail(*reason);
    try {
        // The users come first because the rules, actions and bus policies written below contain
        // their names.
        User user = createUser(true);
        user_ = user.name, uid_ = user.uid, gid_ = user.gid;
        if (options.serviceUser) service_ = createUser(false);
        std::vector<std::pair<std::string, std::string>> none;
        // Hides the machine's own bus socket from this process and its children, so kBusAddress
        // leads to the private bus.
        mountPrivate("/run/dbus", "0755", none, false);
        dir_ = "/run/dbus/fixture";
        std::filesystem::create_directory(dir_);
        // Logs, bus configuration and the virtual reader's socket lie here, open to root alone.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::vector<std::pair<std::string, std::string>> actions = {
            {std::string(kAction) + ".policy", PolicyFile()}};
        for (const auto& action : options.polkitActions)
            actions.emplace_back(action.filename(), ForServiceUser(action, service_.name));
        // Existing actions are kept because fprintd's own must still be known to polkitd. The
        // rules directory below starts empty, so local rules of the machine kept there cannot
        // change a test's outcome.
        mountPrivate("/usr/share/polkit-1/actions", "0755", actions, true);
        std::vector<std::pair<std::string, std::string>> rules = {
            {"10-halvo-test.rules", FprintRules(user_)}};
        for (const auto& rule : options.polkitRules)
            rules.emplace_back(rule.filename(), ForServiceUser(rule, service_.name));
        mountPrivate("/etc/polkit-1/rules.d", "0755", rules, false);
        std::vector<std::filesystem::path> policies;
        // The bus reads these filled-in copies, not the originals. They are named after the
        // originals, so two policies with the same file name would collide.
        for (const auto& policy : options.busPolicies) {
            policies.push_back(dir_ / policy.filename());
            WriteFile(policies.back(), ForServiceUser(policy, service_.name));
        }
        serviceCapability_ = options.serviceCapability;
        startBus(policies, options.busActivation);
        std::map<std::string, std::string> env = environment();
        // startDaemon returns once the bus name is owned, so polkit can answer by the time fprintd
        // starts.
        startDaemon({kPolkitd, "--no-debug"}, env, "org.freedesktop.PolicyKit1");
        std::filesystem::create_directory(dir_ / "state");
        // scan() connects to this socket. The variable is added after polkitd has started, so only
        // fprintd receives it. The -t option keeps fprintd from exiting when it is idle.
        env["FP_VIRTUAL_DEVICE"] = (dir_ / "fp.sock").string();
        env["STATE_DIRECTORY"] = (dir_ / "state").string();
        startDaemon({kFprintd, "-t"}, env, "net.reactivated.Fprint");
    } catch (...) {
        // A constructor that throws gets no destructor call, so what was already set up is taken
        // down here.
        stopAll();
        throw;
    }
}

SystemServices::~SystemServices() {
    stopAll();
}

// Works on a half-built fixture too, because each step goes by what was recorded. Processes end
// before the mounts they use are detached and before their users are deleted.
void SystemServices::stopAll() {
    for (pid_t pid : userProcesses_)
        Stop(pid, 0ms);
    userProcesses_.clear();
    // Closed while the bus still runs, before the daemons are stopped.
    if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    // In reverse order of starting, so the bus, which the others depend on, is stopped last.
    for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid)
        Stop(*pid);
    daemons_.clear();
    // Empty once every process of the session has ended.
    for (const auto& cgroup : cgroups_)
        ::rmdir(cgroup.c_str());
    cgroups_.clear();
    // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open. dir_
    // disappears with the tmpfs on /run/dbus.
    for (auto where = mounts_.rbegin(); where != mounts_.rend(); ++where)
        ::umount2(where->c_str(), MNT_DETACH);
    mounts_.clear();
    // An empty name means that this user was never created.
    for (const std::string* name : {&user_, &service_.name}) {
        if (name->empty()) continue;
        DeleteUser(*name);
        std::lock_guard lock(gMutex);
        gUsers.erase(*name);
    }
}

void SystemServices::mountPrivate(const std::filesystem::path& where, const std::string& mode,
                                  const std::vector<std::pair<std::string, std::string>>& files,
                                  bool keepExisting) {
    // The old files must be read before mounting, since the tmpfs hides them. Only regular files
    // directly in the directory are carried over, not subdirectories.
    std::vector<std::pair<std::string, std::string>> contents;
    if (keepExisting)
        for (const auto& entry : std::filesystem::directory_iterator(where))
            if (entry.is_regular_file())
                contents.emplace_back(entry.path().filename(), ReadFile(entry.path()));
    // New files come after the old ones, so a new file of the same name overwrites the old text.
    contents.insert(contents.end(), files.begin(), files.end());
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=" + mode).c_str()) !=
        0)
        Fail(Failed("mounting a tmpfs on " + where.string()));
    // Recorded before any file is written, so a failed write still gets the mount undone.
    mounts_.push_back(where);
    for (const auto& [name, text] : contents)
        WriteFile(where / name, text);
}

// Only a user made with a password sets password_, so creating the service user afterwards leaves
// the test user's password in place.
SystemServices::User SystemServices::createUser(bool withPassword) {
    DeleteStaleUsers();
    std::string name = kUserPrefix + RandomHex(6);
    // This is the ownership mark DeleteStaleUsers reads back: as long as the process with this pid
    // and start time lives, other runs leave the user alone.
    std::string comment =
        kUserMarker + std::to_string(::getpid()) + " " + std::to_string(startTime(::getpid()));
    {
        std::lock_guard lock(gMutex);
        gUsers.insert(name);
    }
    // The account has no home, no login shell and no subordinate id ranges, so little besides the
    // entry itself has to be removed later.
    ProcessResult added =
        runProcess({"/usr/sbin/useradd", "--no-create-home", "--no-log-init", "--shell",
                    "/usr/sbin/nologin", "--key", "SUB_UID_COUNT=0", "--key", "SUB_GID_COUNT=0",
                    "--home-dir", "/nonexistent", "--comment", comment, name},
                   {{"PATH", kSearchPath}});
    if (added.status != 0) Fail("useradd: " + added.err);
    if (withPassword) {
        password_ = "pw-" + RandomHex(8);
        // The password goes in through standard input, so it does not appear in the process list.
        ProcessResult set = runProcess({"/usr/sbin/chpasswd"}, {{"PATH", kSearchPath}},
                                       name + ":" + password_ + "\n");
        if (set.status != 0) Fail("chpasswd: " + set.err);
    }
    // useradd picks the ids, so they are read back from the user database.
    passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) Fail("the new user " + name + " is not there");
    return {name, entry->pw_uid, entry->pw_gid};
}

void SystemServices::startBus(const std::vector<std::filesystem::path>& policies, bool activation) {
    WriteFile(dir_ / "bus.conf", BusConfig(policies, activation));
    int log = ::open((dir_ / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // --nofork keeps the daemon a direct child, which waitpid and Stop depend on. It is recorded
    // before the wait below, so a failed start is cleaned up as well.
    daemons_.push_back(
        Spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
              {{"PATH", kSearchPath}}, {.output = log}));
    ::close(log);
    auto deadline = Clock::now() + 10s;
    // Until the daemon listens, connecting simply fails and is tried again. A successful
    // connection has also authenticated and said hello, so the bus is ready for calls.
    while (bus_ == nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            kBusAddress,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ != nullptr) break;
        // Anything but 0 means that the daemon has ended, so there is no need to wait out the ten
        // seconds.
        if (::waitpid(daemons_.back(), nullptr, WNOHANG) != 0 || Clock::now() > deadline)
            Fail("dbus-daemon did not come up: " + ReadFile(dir_ / "dbus.log"));
        std::this_thread::sleep_for(10ms);
    }
    // With exit-on-close set, GLib would end the test process when the connection is lost.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

pid_t SystemServices::startDaemon(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env, const char* name,
                                  std::optional<std::pair<uid_t, gid_t>> as, bool ptraceCapability,
                                  std::filesystem::path logPath) {
    if (logPath.empty()) logPath = logPathFor(argv);
    // Appending keeps the output of an earlier instance when a service is started again.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = Spawn(argv, env, {.as = as, .output = log, .ptraceCapability = ptraceCapability});
    ::close(log);
    daemons_.push_back(pid);
    auto deadline = Clock::now() + 10s;
    // Any owner of the name satisfies this, so an earlier instance has to be gone before the same
    // name is started again.
    while (!NameHasOwner(bus_, name)) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0 || Clock::now() > deadline)
            Fail(argv[0] + " did not come up: " + ReadFile(logPath));
        std::this_thread::sleep_for(10ms);
    }
    return pid;
}

pid_t SystemServices::startService(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env,
                                   const char* busName, std::optional<bool> ptraceCapability) {
    if (service_.name.empty()) Fail("no service user: set SystemServicesOptions::serviceUser");
    std::map<std::string, std::string> all = environment();
    // The caller's values replace the defaults of environment().
    for (const auto& [key, value] : env)
        all.insert_or_assign(key, value);
    // Stored before the start, so serviceLog() has the output even if startDaemon throws.
    serviceLogPath_ = logPathFor(argv);
    // The capability the fixture was set up with applies unless this call gives its own.
    return startDaemon(argv, all, busName, std::pair{service_.uid, service_.gid},
                       ptraceCapability.value_or(serviceCapability_), serviceLogPath_);
}

void SystemServices::stopService(pid_t pid) {
    Stop(pid);
    // The process is reaped, so stopAll must not signal its pid later: the number may belong to
    // another process by then.
    std::erase(daemons_, pid);
}

// Empty until a service has been started, then the log of the service started last.
std::string SystemServices::serviceLog() const {
    return serviceLogPath_.empty() ? std::string() : ReadFile(serviceLogPath_);
}

std::map<std::string, std::string> SystemServices::environment() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", kBusAddress}, {"PATH", kSearchPath}};
}

ProcessResult SystemServices::runAsUser(const std::vector<std::string>& argv,
                                        const std::string& input) const {
    // "--" ends setpriv's own options, so words in argv that begin with a dash reach the program.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                        "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return runProcess(command, environment(), input);
}

pid_t SystemServices::startUserProcess() {
    pid_t pid = Spawn({"/usr/bin/sleep", "infinity"}, {{"PATH", kSearchPath}},
                      {.as = std::pair{uid_, gid_}});
    userProcesses_.push_back(pid);
    // Until it has exec'd it may still be root.
    auto deadline = Clock::now() + 5s;
    // The name changes with execve, and the child has changed its ids before that. Once it reads
    // "sleep", the process belongs to the user.
    while (ReadFile("/proc/" + std::to_string(pid) + "/comm") != "sleep\n") {
        if (Clock::now() > deadline) Fail("the user's process did not start");
        std::this_thread::sleep_for(2ms);
    }
    return pid;
}

std::uint64_t SystemServices::startTime(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ")", so counting
    // starts after the last one.
    auto end = stat.rfind(')');
    if (end == std::string::npos) Fail("no process " + std::to_string(pid));
    // Skipping ") " lands on field 3, the state. The loop reads fields 3 to 21, 19 in all, and the
    // next number is field 22.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 3; i < 22; ++i)
        fields >> field;
    std::uint64_t start = 0;
    if (!(fields >> start)) Fail("no start time for " + std::to_string(pid));
    return start;
}

std::unique_ptr<PolkitAgent> SystemServices::startAgent(pid_t subject) {
    // polkit lets an agent of the user register only for a process that is
    // the user's, and a subject started through setpriv is root until it has
    // changed its ids.
    const std::string ids = std::to_string(uid_);
    // The four numbers are the real, effective, saved and file system ids. All of them must be the
    // user's, or the process is still on its way from root.
    const std::string owned = "\nUid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\n";
    for (auto deadline = Clock::now() + 5s;
         ReadFile("/proc/" + std::to_string(subject) + "/status").find(owned) == std::string::npos;
         std::this_thread::sleep_for(2ms))
        if (Clock::now() > deadline) Fail("the agent's subject never became the user's");
    // O_NOCTTY keeps the terminal from becoming the test's own; the agent acquires it in Spawn.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        Fail(Failed("a pseudo-terminal"));
    char name[64];
    if (::ptsname_r(master, name, sizeof name) != 0) Fail(Failed("ptsname"));
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || ::fchown(slave, uid_, static_cast<gid_t>(-1)) != 0)
        Fail(Failed(std::string("opening ") + name));
    // Both ends close on exec, and the test closes its write end after the spawn. Otherwise the
    // read below would never see the end of the stream.
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) Fail(Failed("pipe"));
    // Naming the subject by pid and start time ties the registration to this very process, not to
    // a later one with the same pid.
    pid_t pid = Spawn({"/usr/bin/pkttyagent", "--process",
                       std::to_string(subject) + "," + std::to_string(startTime(subject)),
                       "--notify-fd", "4"},
                      {{"DBUS_SYSTEM_BUS_ADDRESS", kBusAddress},
                       {"PATH", kSearchPath},
                       {"HOME", "/"},
                       {"TERM", "dumb"},
                       {"LANG", "C"}},
                      {.as = std::pair{uid_, gid_}, .terminal = slave, .fd4 = notify[1]});
    ::close(slave);
    ::close(notify[1]);
    // From here on the agent and the terminal have an owner, so a Fail below stops the one and
    // closes the other. The constructor is private, which rules out std::make_unique.
    std::unique_ptr<PolkitAgent> agent(new PolkitAgent(pid, master));
    // The agent closes the descriptor once it is registered.
    auto deadline = Clock::now() + 10s;
    bool registered = false;
    while (!registered && Clock::now() < deadline) {
        pollfd p{notify[0], POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char byte;
            // A read of 0 is the end of the stream: the last write end was closed. Draining on
            // each pass keeps the agent from blocking on a full terminal.
            registered = ::read(notify[0], &byte, 1) == 0;
        }
        agent->drain();
    }
    ::close(notify[0]);
    // An agent that fails closes it too, by exiting after saying why.
    for (auto settled = Clock::now() + 100ms; registered && Clock::now() < settled;) {
        // The agent has ended and this call has reaped it, so it leaves gChildren, and -1 keeps
        // the destructor from signalling the old pid.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            std::lock_guard lock(gMutex);
            gChildren.erase(pid);
            agent->pid_ = -1;
        }
        // Registration counts only if the agent stays alive and silent for the whole 100 ms. Any
        // output is taken as an error message and ends up in the exception.
        registered = agent->pid_ > 0 && agent->transcript().empty();
        std::this_thread::sleep_for(5ms);
    }
    if (!registered) Fail("pkttyagent did not register: " + agent->transcript());
    return agent;
}

// Gives the agent an active session of the user, starts it on the display and proves with a real
// request that it answers. Returns nothing on success and a reason where the machine lacks
// something or the agent does not come up.
std::optional<std::string> SystemServices::startGraphicalAgent(const std::string& display) {
    if (::access(kGraphicalAgent, X_OK) != 0)
        return std::string(kGraphicalAgent) + " is not installed (policykit-1-gnome)";
    // The session is read from the unified cgroup tree: its own mount where the
    // layout is hybrid.
    std::filesystem::path tree = "/sys/fs/cgroup/unified";
    if (!std::filesystem::exists(tree / "cgroup.procs")) tree = "/sys/fs/cgroup";
    if (!std::filesystem::exists(tree / "cgroup.procs"))
        return "no cgroup2 tree to place a session in";
    const std::string session = "halvo" + std::to_string(::getpid());
    std::filesystem::path scope = tree / "user.slice";
    std::vector<std::filesystem::path> made;
    // The empty first part stands for user.slice itself. With uid 1001 and pid 4242 the path ends
    // as user.slice/user-1001.slice/session-halvo4242.scope.
    for (const std::string& part : {std::string(), "user-" + std::to_string(uid_) + ".slice",
                                    "session-" + session + ".scope"}) {
        if (!part.empty()) scope /= part;
        // Only directories made here are recorded, deepest first, because rmdir removes a
        // directory only when nothing is left in it. Those that existed already stay.
        if (::mkdir(scope.c_str(), 0755) == 0)
            made.insert(made.begin(), scope);
        else if (errno != EEXIST)
            return Failed("making the session's cgroup " + scope.string());
    }
    cgroups_.insert(cgroups_.begin(), made.begin(), made.end());
    scope_ = scope;
    std::vector<std::pair<std::string, std::string>> none;
    mountPrivate("/run/systemd", "0755", none, false);
    for (const char* dir : {"sessions", "users"})
        std::filesystem::create_directory(std::filesystem::path("/run/systemd") / dir);
    // libsystemd answers questions about a session from these files, so the user has an active,
    // local session without logind running.
    WriteFile("/run/systemd/sessions/" + session,
              "UID=" + std::to_string(uid_) + "\nUSER=" + user_ +
                  "\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\n");
    WriteFile("/run/systemd/users/" + std::to_string(uid_), "NAME=" + user_ + "\nSTATE=active\n");

    std::filesystem::path home = dir_ / "agent-home";
    std::filesystem::create_directory(home);
    if (::chown(home.c_str(), uid_, gid_) != 0) return Failed("giving the agent its home");
    int log = ::open(logPathFor({kGraphicalAgent}).c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t agent =
        Spawn(inSession({"/usr/bin/env", "-i", "PATH=" + std::string(kSearchPath),
                         "DISPLAY=" + display, "NO_AT_BRIDGE=1", "HOME=" + home.string(),
                         "DBUS_SYSTEM_BUS_ADDRESS=" + std::string(kBusAddress), kGraphicalAgent}),
              {{"PATH", kSearchPath}}, {.output = log});
    ::close(log);
    // Pushed last, so the agent is the entry that pop_back removes if it ends early.
    daemons_.push_back(agent);

    // Registered once the test action, asked for a process of the session,
    // brings its dialog up; until then polkit answers at once that no agent is there.
    std::filesystem::path xdotool = "/usr/bin/xdotool";
    auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        if (::waitpid(agent, nullptr, WNOHANG) != 0) {
            daemons_.pop_back();
            return "the graphical agent ended: " + ReadFile(logPathFor({kGraphicalAgent}));
        }
        // The shell replaces "$$" with its own pid and then becomes pkcheck, so pkcheck asks about
        // itself, a process inside the session.
        std::vector<std::string> check = inSession({"/usr/bin/pkcheck", "--action-id", kAction,
                                                    "--process", "$$", "--allow-user-interaction"});
        ExecArguments exec(check, environment());
        // Left running while the window is searched for, because pkcheck waits until the dialog is
        // answered. Without an agent it ends at once and the search runs into its two-second
        // limit.
        StartedProcess asked = startProcess(exec, {});
        ProcessResult window = runProcess({"/usr/bin/timeout", "2", xdotool.string(), "search",
                                           "--sync", "--onlyvisible", "--name", kAgentWindow},
                                          {{"DISPLAY", display}});
        if (window.status == 0) {
            // Escape dismisses the dialog, which lets pkcheck end so that finishProcess can
            // return. Only the first line of the output is used, since several windows may match.
            runProcess({"/usr/bin/timeout", "10", xdotool.string(), "windowfocus", "--sync",
                        window.out.substr(0, window.out.find('\n')), "key", "Escape"},
                       {{"DISPLAY", display}});
        }
        finishProcess(asked, "");
        if (window.status == 0) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return "the graphical agent did not register within 15 s: " +
           ReadFile(logPathFor({kGraphicalAgent}));
}

std::vector<std::string> SystemServices::inSession(const std::vector<std::string>& argv) const {
    // The shell moves itself into the session's scope, then becomes the user
    // and argv; "$$" in argv stands for that process.
    std::string command = "echo $$ > '" + (scope_ / "cgroup.procs").string() +
                          "' && exec /usr/bin/setpriv --reuid=" + std::to_string(uid_) +
                          " --regid=" + std::to_string(gid_) + " --init-groups";
    // Words are put in single quotes, so none may contain one itself. A lone "$$" stays unquoted
    // for the shell to expand; exec keeps the pid, so the number still fits after setpriv and argv
    // have taken over.
    for (const std::string& word : argv)
        command += word == "$$" ? " $$" : " '" + word + "'";
    return {"/bin/sh", "-c", command};
}

void SystemServices::scan(int scanId) {
    auto path = dir_ / "fp.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed structure, so the path always ends in a
    // null byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string command = "SCAN " + std::to_string(scanId);
    auto deadline = Clock::now() + 10s;
    // Each round makes a new connection, since one that was dropped unread cannot be used again.
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(command.size());
        // The device closes a connection once it has read the command from it,
        // and drops an unread one when the next connection comes.
        bool read = false;
        while (sent && !read && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            // A result of 0 or less after poll means that the device closed the connection, which
            // is its sign of having taken the scan.
            read = ::poll(&p, 1, 10) > 0 && ::recv(fd, &byte, 1, 0) <= 0;
        }
        ::close(fd);
        if (read) return;
        // The last attempt chooses the message: a sent command was not read, while a failed
        // connection means that nothing is listening on the socket.
        if (Clock::now() > deadline)
            Fail(sent ? "the fingerprint reader did not take the scan"
                      : "no client claimed the fingerprint reader");
        std::this_thread::sleep_for(10ms);
    }
}

void SystemServices::enrollFinger(int scanId, const std::string& finger) {
    auto logPath = dir_ / "enroll.log";
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Runs as root and names the user as an argument; FprintRules allows root the reader's
    // actions.
    pid_t pid =
        Spawn({"/usr/bin/fprintd-enroll", "-f", finger, user_}, environment(), {.output = log});
    ::close(log);
    try {
        for (int i = 0; i < 5; ++i)
            scan(scanId);
    } catch (...) {
        // Without this the tool would go on holding the reader after the failed scan.
        Stop(pid);
        throw;
    }
    auto deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            Stop(pid);
            Fail("fprintd-enroll did not finish: " + ReadFile(logPath));
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        // Reaped by the loop above and not by Stop, so the pid has to be taken out here.
        std::lock_guard lock(gMutex);
        gChildren.erase(pid);
    }
    std::string out = ReadFile(logPath);
    // Success needs both an exit status of 0 and the completion message in the output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        out.find("enroll-completed") == std::string::npos)
        Fail("fprintd-enroll failed: " + out);
}

PolkitAgent::~PolkitAgent() {
    // The agent is stopped while its terminal is still open. Stop does nothing for a pid of -1.
    Stop(pid_);
    ::close(terminal_);
}

void PolkitAgent::drain() {
    char buf[4096];
    pollfd p{terminal_, POLLIN, 0};
    // The zero timeout makes this return as soon as nothing is waiting. Once the agent's side is
    // closed, poll can report a hang-up without POLLIN, and the second test then ends the loop.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(terminal_, buf, sizeof buf);
        if (n <= 0) break;
        transcript_.append(buf, static_cast<std::size_t>(n));
    }
}

bool PolkitAgent::waitForPasswordPrompt(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        drain();
        termios mode{};
        // On Linux the master side shows the settings of the agent's side, so echo switched off by
        // the agent is visible here. A prompt already open when the call starts counts as well.
        if (::tcgetattr(terminal_, &mode) == 0 && !(mode.c_lflag & ECHO)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void PolkitAgent::type(const std::string& line) {
    std::string text = line + "\n";
    if (::write(terminal_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail(Failed("typing into the agent's terminal"));
}

void PolkitAgent::interrupt() {
    // 3 is the terminal's default interrupt character. The terminal turns it into SIGINT for its
    // foreground process group, which works because Spawn made it the agent's controlling
    // terminal.
    char control = 3;
    if (::write(terminal_, &control, 1) != 1) Fail(Failed("Ctrl-C on the agent's terminal"));
}

std::string PolkitAgent::transcript() {
    // Fetches what has arrived since the last read, so the text is current at the time of the
    // call.
    drain();
    return transcript_;
}

} // namespace halvo::test
