// The real system services behind an approval, run inside the test process's
// own mount namespace: a system bus at /run/dbus/system_bus_socket, polkitd
// with a test action that asks for the person's own password, a throwaway user
// with a known password, pkttyagent on a pseudo-terminal the test types into,
// and fprintd with libfprint's virtual device. The bus, the action and rules
// files and the daemons' state live on tmpfs mounts only this process and its
// children see, so nothing of them outlives it; every daemon dies with it. The
// user is the one thing on the machine: deleted by the fixture, at exit, or
// (after a killed run) by the next fixture.
//
// The mount namespace must be entered before any thread starts: either
// RunTestsWithSystemServices as main, or IsolateMounts first thing in a main
// of one's own, for example before RunTestsWithSimulator for a program that
// needs the TPM simulator as well.
#pragma once

#include "support/namespaces.h"
#include "support/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvo::test {

// Why SystemServices cannot start here (not root of the machine, no mount
// namespace of its own, a program missing), or nothing; for GTEST_SKIP.
std::optional<std::string> SystemServicesUnavailable();

// A test program's main: IsolateMounts, then the tests.
int RunTestsWithSystemServices(int argc, char** argv);

class SystemServices;

// In the files of a service's own, "@SERVICE_USER@" stands for the service
// user's name.
struct SystemServicesOptions {
    // Bus configuration files the bus includes, such as a service's own policy.
    std::vector<std::filesystem::path> busPolicies{};
    // polkit action and rules files installed beside the test action.
    std::vector<std::filesystem::path> polkitActions{};
    std::vector<std::filesystem::path> polkitRules{};
    // A second throwaway user, without a password, for a system service.
    bool serviceUser = false;
    // The service started with CAP_SYS_PTRACE as its only capability, bounding
    // and ambient, as its systemd unit gives it.
    bool serviceCapability = true;
    // The bus runs as messagebus and starts services as the machine's bus
    // does: from the activation files of /usr/share/dbus-1/system-services,
    // through its setuid launch helper.
    bool busActivation = false;
};

// pkttyagent registered for one subject process, with its terminal held by
// the test. Killed when destroyed.
class PolkitAgent {
public:
    ~PolkitAgent();
    PolkitAgent(const PolkitAgent&) = delete;
    PolkitAgent& operator=(const PolkitAgent&) = delete;

    // Waits until the agent asks for a password (it turns echo off, dropping
    // anything typed earlier); false if it did not within `timeout`.
    bool waitForPasswordPrompt(std::chrono::milliseconds timeout);
    // Types `line` and Return.
    void type(const std::string& line);
    // Ctrl-C on the agent's terminal.
    void interrupt();
    // What the agent has written to its terminal so far.
    std::string transcript();

private:
    friend class SystemServices;

    PolkitAgent(pid_t pid, int terminal) : pid_(pid), terminal_(terminal) {}
    void drain();

    pid_t pid_;
    int terminal_;
    std::string transcript_;
};

class SystemServices {
public:
    // Its defaults are auth_self for any, inactive and active subjects.
    static constexpr const char* kAction = "org.halvo.test.confirm";
    static constexpr const char* kBusAddress = "unix:path=/run/dbus/system_bus_socket";

    // Throws where SystemServicesUnavailable has a reason, or a daemon fails.
    explicit SystemServices(SystemServicesOptions options = {});
    ~SystemServices();
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    const std::string& user() const { return user_; }
    uid_t uid() const { return uid_; }
    const std::string& password() const { return password_; }
    gid_t gid() const { return gid_; }
    const std::string& serviceUser() const { return service_.name; }
    uid_t serviceUid() const { return service_.uid; }

    // Starts argv as the service user on the bus, with `env` over the bus's
    // environment, and waits until it owns `busName`; stopped with the fixture.
    // Its output goes to a log that the fixture's failures show. It holds
    // CAP_SYS_PTRACE alone where `ptraceCapability` says so, else where the
    // options' serviceCapability does.
    pid_t startService(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const char* busName,
                       std::optional<bool> ptraceCapability = std::nullopt);
    // Stops it (SIGTERM, then SIGKILL).
    void stopService(pid_t pid);
    // The service's log so far.
    std::string serviceLog() const;

    // A connection of this (root) process to the bus; owned by the fixture.
    GDBusConnection* bus() const { return bus_; }
    // DBUS_SYSTEM_BUS_ADDRESS and PATH, for tools run on the bus.
    std::map<std::string, std::string> environment() const;

    // Runs argv (a program path) as the user on the bus, with no groups.
    ProcessResult runAsUser(const std::vector<std::string>& argv,
                            const std::string& input = {}) const;

    // A process running as the user until the fixture goes: the subject of
    // authorization checks.
    pid_t startUserProcess();
    // Field 22 of /proc/<pid>/stat, as polkit identifies a process by it.
    static std::uint64_t startTime(pid_t pid);

    // pkttyagent, running as the user, registered for `subject`.
    std::unique_ptr<PolkitAgent> startAgent(pid_t subject);

    // A graphical session of the user's own, as logind would record it (a
    // session scope in the cgroup tree, its files under /run/systemd), with
    // polkit-gnome's agent on `display` registered for it: the person's own
    // agent, which asks for every process of the session. Why it cannot run
    // here, or nothing once it is registered (the test action's dialog seen
    // on `display` and dismissed).
    std::optional<std::string> startGraphicalAgent(const std::string& display);
    // argv, run in that session (it starts as root: argv drops to the user).
    std::vector<std::string> inSession(const std::vector<std::string>& argv) const;
    // The window the agent asks in.
    static constexpr const char* kAgentWindow = "^Authenticate$";
    static constexpr const char* kGraphicalAgent =
        "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1";

    // Enrolls `finger` for the user with five scans of finger `scanId`.
    void enrollFinger(int scanId, const std::string& finger = "right-index-finger");
    // One scan of finger `scanId`, once a client has claimed the device.
    void scan(int scanId);

private:
    void mountPrivate(const std::filesystem::path& where, const std::string& mode,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      bool keepExisting);
    struct User {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    User createUser(bool withPassword);
    void startBus(const std::vector<std::filesystem::path>& policies, bool activation);
    pid_t startDaemon(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const char* name,
                      std::optional<std::pair<uid_t, gid_t>> as = std::nullopt,
                      bool ptraceCapability = false, std::filesystem::path logPath = {});
    // The log of a daemon, named for its program.
    std::filesystem::path logPathFor(const std::vector<std::string>& argv) const {
        return dir_ / (std::filesystem::path(argv[0]).filename().string() + ".log");
    }
    void stopAll();

    // On the private tmpfs of /run/dbus, so nothing of it outlives the namespace.
    std::filesystem::path dir_;
    std::filesystem::path serviceLogPath_;
    std::vector<std::filesystem::path> mounts_;
    std::vector<pid_t> daemons_;
    std::vector<pid_t> userProcesses_;
    // The session's scope and the cgroup directories made for it, innermost first.
    std::vector<std::filesystem::path> cgroups_;
    std::filesystem::path scope_;
    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string password_;
    User service_;
    bool serviceCapability_ = true;
    GDBusConnection* bus_ = nullptr;
};

} // namespace halvo::test
