// A private session bus and GNOME Keyring's Secret Service on it, in a
// temporary HOME, for tests that need a real keychain. Both daemons stop when
// the session is destroyed, when the process exits, and (through the parent
// death signal) when the test process dies; create sessions on the thread that
// will outlive them (the main thread).
//
// The bus activates nothing real: asking for the system prompter, or for the
// Secret Service while no keyring daemon runs, only leaves a marker file, so a
// test can tell whether anything would have prompted or started a daemon.
#pragma once

#include "support/process.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace halvo::test {

struct KeyringOptions {
    // false: a bus without any Secret Service on it.
    bool keyring = true;
    // The login keyring's password, given on standard input; it creates and
    // unlocks the login keyring (the default collection).
    std::string password = "halvo-test-password";
    // The user (uid, gid) the session's daemons and tools run as; none: ours.
    std::optional<std::pair<uid_t, gid_t>> user{};
    // Variables every daemon and tool of the session gets beside its own
    // (a provider's TMPDIR, DISPLAY, ...).
    std::map<std::string, std::string> environment{};
};

class KeyringSession {
public:
    explicit KeyringSession(KeyringOptions options = {});
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& busAddress() const { return busAddress_; }
    const std::filesystem::path& home() const { return home_; }
    // HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and PATH of the session,
    // for running tools (the broker, secret-tool, gdbus) inside it.
    std::map<std::string, std::string> environment() const;

    // Runs argv (a program path or a name on /usr/bin:/bin) in the session, as
    // the session's user.
    ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {}) const;

    // Starts argv as the session's Secret Service, in place of the keyring
    // (so with keyring = false), and waits until it owns the service's name;
    // `input` is its standard input.
    void startService(const std::vector<std::string>& argv, const std::string& input = {});
    // Stops the started service (SIGTERM, then SIGKILL).
    void stopService();
    // The temporary directory the session lives in.
    const std::filesystem::path& directory() const { return dir_.path(); }

    // Locks the default collection through the service's Lock method.
    void lockDefaultCollection() const;
    // Deletes the login collection, so the alias "default" names none.
    void deleteLoginCollection() const;

    // Kill the Secret Service (the keyring or the started one), or the bus
    // daemon, at once and without warning, as a crash would.
    void killService();
    void killBus();

    // Whether anything asked the bus for the system prompter.
    bool promptRequested() const;
    // Whether anything asked the bus to start a Secret Service.
    bool serviceActivationRequested() const;

private:
    void startBus();
    void startKeyring(const std::string& password);
    void waitForService(pid_t& daemon);
    void stop(pid_t& pid);

    std::optional<std::pair<uid_t, gid_t>> user_;
    std::map<std::string, std::string> extra_;
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::string busAddress_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    pid_t service_ = -1;
};

} // namespace halvo::test
