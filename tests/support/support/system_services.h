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

// Moves the process to a mount namespace of its own in which / propagates
// nothing back. The same answer on every call: why it could not, or nothing.
std::optional<std::string> IsolateMounts();

// Why SystemServices cannot start here (not root of the machine, no mount
// namespace of its own, a program missing), or nothing; for GTEST_SKIP.
std::optional<std::string> SystemServicesUnavailable();

// A test program's main: IsolateMounts, then the tests.
int RunTestsWithSystemServices(int argc, char** argv);

class SystemServices;

struct SystemServicesOptions {
    // Bus configuration files the bus includes, such as a service's own policy.
    std::vector<std::filesystem::path> busPolicies{};
    // polkit action files installed beside the test action.
    std::vector<std::filesystem::path> polkitActions{};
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

    struct SystemServicesOptions {
        // Bus configuration files the bus includes, such as a service's own policy.
        std::vector<std::filesystem::path> busPolicies{};
        // polkit action files installed beside the test action.
        std::vector<std::filesystem::path> polkitActions{};
    };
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

    // Enrolls `finger` for the user with five scans of finger `scanId`.
    void enrollFinger(int scanId, const std::string& finger = "right-index-finger");
    // One scan of finger `scanId`, once a client has claimed the device.
    void scan(int scanId);

private:
    void mountPrivate(const std::filesystem::path& where, const std::string& mode,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      bool keepExisting);
    void createUser();
    void startBus(const std::vector<std::filesystem::path>& policies);
    void startDaemon(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const char* name);
    void stopAll();

    // On the private tmpfs of /run/dbus, so nothing of it outlives the namespace.
    std::filesystem::path dir_;
    std::vector<std::filesystem::path> mounts_;
    std::vector<pid_t> daemons_;
    std::vector<pid_t> userProcesses_;
    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string password_;
    GDBusConnection* bus_ = nullptr;
};

} // namespace halvo::test
