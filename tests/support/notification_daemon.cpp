/*
 * Runs a real dunst on a keyring session's bus and the given display, then questions it through
 * dunstctl. The constructor writes a fixed configuration, starts the daemon as the given user and
 * returns only once the notification name has an owner on the bus. Later queries run as separate
 * commands in the same session, and the daemon's log goes into the error text when something
 * fails.
 */
#include "support/notification_daemon.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pinned, so that what a test sees does not depend on the machine's own
// settings: critical notifications stay until closed, none merge.
constexpr const char* kConfig = "[global]\n"
                                "    font = DejaVu Sans 11\n"
                                "    width = 460\n"
                                "    origin = top-right\n"
                                "    offset = 12x12\n"
                                "    markup = full\n"
                                "    format = \"<b>%a</b>\\n<b>%s</b>\\n%b\"\n"
                                "    stack_duplicates = false\n"
                                "[urgency_critical]\n"
                                "    timeout = 0\n";

} // namespace

NotificationDaemon::NotificationDaemon(const KeyringSession& session, std::pair<uid_t, gid_t> user,
                                       const std::string& display)
    : session_(session) {
    const fs::path config = dir_.path() / "dunstrc", log = dir_.path() / "dunst.log";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // dunst reads it.
    std::ofstream(config) << kConfig;
    // The shell below runs as another user and has to create the log in this directory.
    fs::permissions(dir_.path(), fs::perms::all);
    auto env = session.environment();
    env["DISPLAY"] = display;
    // The two paths reach the shell as $0 and $1, so they need no quoting inside the script.
    // setpriv and the shell each replace themselves through exec, so the pid that is started ends
    // up being dunst's own.
    ExecArguments exec({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.first),
                        "--regid=" + std::to_string(user.second), "--clear-groups", "--", "/bin/sh",
                        "-c", "exec /usr/bin/dunst -config \"$0\" >\"$1\" 2>&1", config.string(),
                        log.string()},
                       env);
    daemon_ = startProcess(exec, {});
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        ProcessResult owned =
            session.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                         "--object-path", "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"});
        // This is the exact text gdbus prints for a true reply; a failed call or a false reply
        // leads to another try after 20 ms, for up to 20 seconds.
        if (owned.out == "(true,)\n") return;
    }
    std::string why = ReadFile(log);
    // The destructor does not run when the constructor throws, so the daemon must be stopped here.
    stop();
    throw std::runtime_error("dunst did not come up: " + why);
}

NotificationDaemon::~NotificationDaemon() {
    stop();
}

void NotificationDaemon::stop() {
    if (daemon_.pid <= 0) return;
    stopProcess(daemon_.pid, 5s);
    for (int fd : {daemon_.input, daemon_.output, daemon_.error})
        if (fd >= 0) ::close(fd);
    // Forgets the pid and the closed descriptors, whose numbers the system may hand out again.
    daemon_ = {};
}

std::string NotificationDaemon::dunstctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {"dunstctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessResult r = session_.run(argv);
    if (r.status != 0)
        throw std::runtime_error("dunstctl failed: " + r.err + ReadFile(dir_.path() / "dunst.log"));
    return r.out;
}

// stoi ignores the newline after the number and throws if the output does not begin with one.
int NotificationDaemon::displayed() const {
    return std::stoi(dunstctl({"count", "displayed"}));
}

nlohmann::json NotificationDaemon::history() const {
    // With exceptions turned off, text that is not JSON gives a discarded value, which counts as
    // an empty history below.
    nlohmann::json all = nlohmann::json::parse(dunstctl({"history"}), nullptr, false);
    if (all.is_discarded() || !all.contains("data") || all["data"].empty())
        return nlohmann::json::array();
    // The notifications sit one array deeper: {"data": [[a, b]]} gives [a, b].
    return all["data"][0];
}

} // namespace halvo::test
