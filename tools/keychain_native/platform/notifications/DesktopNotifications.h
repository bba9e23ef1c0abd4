// Notices through the desktop's notification service
// (org.freedesktop.Notifications) on the person's session bus.
#pragma once

#include "platform/Notifications.h"

typedef struct _GDBusConnection GDBusConnection;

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
    GDBusConnection* bus_ = nullptr;
};

} // namespace halvo::keychain::notifications
