// Notices through the desktop's notification service
// (org.freedesktop.Notifications) on the person's session bus.
#pragma once

#include "dbus/Connection.h"
#include "platform/Notifications.h"

namespace halvo::keychain::notifications {

class DesktopNotifications final : public Notifications {
public:
    DesktopNotifications() = default;
    ~DesktopNotifications() override;
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    std::optional<std::uint32_t> show(const Notice& notice) override;
    void close(std::uint32_t id) override;

private:
    halvo::dbus::Connection bus_;
};

} // namespace halvo::keychain::notifications
