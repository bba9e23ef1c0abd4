// halvo-key-service: the approval keys of every user of the machine, on the
// system bus, run as a system user of its own. Only this process holds what
// makes a key usable; it uses a key after the person confirms through polkit
// or fprintd.
#include "KeyStore.h"
#include "Service.h"
#include "ServiceSecret.h"
#include "key_service/Protocol.h"
#include "process/Hygiene.h"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib-unix.h>
#include <string>

#ifndef HALVO_KEY_SERVICE_STATE_DIRECTORY
#error "HALVO_KEY_SERVICE_STATE_DIRECTORY must name the service's default state directory"
#endif

namespace {

gboolean OnSignal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

void OnNameLost(GDBusConnection*, const gchar*, gpointer loop) {
    std::fputs("halvo-key-service: the service's name is not ours\n", stderr);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// systemd names the state directory it made (StateDirectory=); the first one.
std::string StateDirectory() {
    const char* given = std::getenv("STATE_DIRECTORY");
    std::string directory =
        given != nullptr && given[0] != '\0' ? given : HALVO_KEY_SERVICE_STATE_DIRECTORY;
    return directory.substr(0, directory.find(':'));
}

// Every caller, until the check of the calling process is plugged in.
class AllowEveryCaller : public halvo::key_service::Authorizer {
public:
    bool mayUseKeys(const halvo::key_service::CallerInfo&) override { return true; }
};

} // namespace

int main() {
    using namespace halvo::key_service;
    if (!halvo::process::HardenProcess()) {
        std::fputs("halvo-key-service: cannot protect its own process\n", stderr);
        return 1;
    }
    auto secret =
        ServiceSecret::OpenOrCreate(std::filesystem::path(StateDirectory()) / "service-secret");
    if (!std::holds_alternative<ServiceSecret>(secret)) {
        std::fputs("halvo-key-service: the service secret is unusable (it must be a regular "
                   "file of the service's user, mode 0600)\n",
                   stderr);
        return 1;
    }
    KeyStore keys(std::move(std::get<ServiceSecret>(secret)));

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "halvo-key-service: no system bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, OnSignal, loop);
    g_unix_signal_add(SIGINT, OnSignal, loop);
    int status = 0;
    {
        AllowEveryCaller authorizer;
        Service service(bus, keys, authorizer);
        if (!service.publish()) {
            std::fputs("halvo-key-service: cannot publish its object\n", stderr);
            status = 1;
        } else {
            guint owner = g_bus_own_name_on_connection(bus, protocol::kName,
                                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                                       OnNameLost, loop, nullptr);
            g_main_loop_run(loop);
            g_bus_unown_name(owner);
        }
    }
    g_main_loop_unref(loop);
    g_object_unref(bus);
    return status;
}
