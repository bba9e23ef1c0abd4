// A desktop notification service (dunst) on a session's bus and a virtual
// screen, as the session's user, for tests of what a program shows the person
// beside a prompt. It stops with the object.
#pragma once

#include "support/keyring_session.h"
#include "support/process.h"

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <utility>

namespace halvo::test {

class NotificationDaemon {
public:
    // Waits until it owns org.freedesktop.Notifications; throws if it does not.
    NotificationDaemon(const KeyringSession& session, std::pair<uid_t, gid_t> user,
                       const std::string& display);
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    // How many notifications are on the screen now.
    int displayed() const;
    // Every notification it showed and then let go, newest first, as dunst
    // keeps them ("appname", "summary", "body", ... each as {"data": ...}).
    nlohmann::json history() const;
    // The window a notification shows in, for VirtualScreen::waitForWindow.
    static constexpr const char* kWindowName = "^Dunst$";

private:
    void stop();
    std::string dunstctl(const std::vector<std::string>& words) const;

    const KeyringSession& session_;
    TempDir dir_;
    StartedProcess daemon_;
};

} // namespace halvo::test
