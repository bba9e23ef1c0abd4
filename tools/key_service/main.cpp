// halvo-key-service: the approval keys of every user of the machine, on the
// system bus, run as a system user of its own. Only this process holds what
// makes a key usable; it uses a key after the person confirms through polkit
// or fprintd.
#include "BrokerCheck.h"
#include "Confinement.h"
#include "KeyStore.h"
#include "Service.h"
#include "ServiceSecret.h"
#include "caller/codesign/EmbeddedAnchor.h"
#include "dbus/Connection.h"
#include "key_service/Protocol.h"
#include "process/Hygiene.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib-unix.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(HALVO_KEY_SERVICE_STATE_DIRECTORY) || !defined(HALVO_KEY_SERVICE_USER) ||             \
    !defined(HALVO_KEY_SERVICE_TPM)
#error "the build names the service's state directory, user and TPM"
#endif

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit stops the threads with ptrace, which the filter denies.
extern "C" int __lsan_is_turned_off() {
    return 1;
}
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
// Not taken from the environment of a program raised by a file capability.
std::string StateDirectory() {
    const char* given = ::secure_getenv("STATE_DIRECTORY");
    std::string directory =
        given != nullptr && given[0] != '\0' ? given : HALVO_KEY_SERVICE_STATE_DIRECTORY;
    return directory.substr(0, directory.find(':'));
}

// Made here where the service's user may (the package makes it otherwise);
// one that others could write to or that is not the service's is refused.
bool UsableStateDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "halvo-key-service: cannot make its state directory %s\n",
                     directory.c_str());
        return false;
    }
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(stderr,
                     "halvo-key-service: its state directory %s must be a directory of the "
                     "service's user that no one else may write to\n",
                     directory.c_str());
        return false;
    }
    return true;
}

} // namespace

int main() {
    using namespace halvo::key_service;
    if (!halvo::process::HardenProcess()) {
        std::fputs("halvo-key-service: cannot protect its own process\n", stderr);
        return 1;
    }
    if (auto why = confinement::ForeignUser(HALVO_KEY_SERVICE_USER)) {
        std::fprintf(stderr, "halvo-key-service: refuses to run: %s\n", why->c_str());
        return 1;
    }
    // Before the bus: nothing it is sent ever runs without the filter.
    if (!confinement::DenyProcessAccess()) {
        std::fputs("halvo-key-service: cannot set its system-call filter\n", stderr);
        return 1;
    }
    // Without the capability it cannot tell who calls.
    const bool callersCheckable = confinement::MayReadOtherProcesses();
    if (!callersCheckable)
        std::fputs("halvo-key-service: it lacks CAP_SYS_PTRACE, so it cannot tell which "
                   "program calls it from /proc, and refuses every key it is asked to make or "
                   "use\n",
                   stderr);
    std::string stateDirectory = StateDirectory();
    if (!UsableStateDirectory(stateDirectory)) return 1;
    auto secret =
        ServiceSecret::OpenOrCreate(std::filesystem::path(stateDirectory) / "service-secret");
    if (!std::holds_alternative<ServiceSecret>(secret)) {
        std::fputs("halvo-key-service: the service secret is unusable (it must be a regular "
                   "file of the service's user, mode 0600)\n",
                   stderr);
        return 1;
    }
    KeyStore keys(std::move(std::get<ServiceSecret>(secret)), HALVO_KEY_SERVICE_TPM);

    std::string why;
    halvo::dbus::Connection bus = halvo::dbus::ConnectToSystemBus(&why);
    if (!bus) {
        std::fprintf(stderr, "halvo-key-service: no system bus: %s\n", why.c_str());
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, OnSignal, loop);
    g_unix_signal_add(SIGINT, OnSignal, loop);
    int status = 0;
    {
        auto authorizer = BrokerCheck::OnThisMachine(
            {.serviceRoot = HALVO_SERVICE_ROOT, .brokerIdentifier = HALVO_BROKER_IDENTIFIER},
            halvo::caller::codesign::EmbeddedAnchor(), callersCheckable);
        Service service(bus.get(), keys, *authorizer);
        if (!service.publish()) {
            std::fputs("halvo-key-service: cannot publish its object\n", stderr);
            status = 1;
        } else {
            guint owner = g_bus_own_name_on_connection(bus.get(), protocol::kName,
                                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                                       OnNameLost, loop, nullptr);
            g_main_loop_run(loop);
            g_bus_unown_name(owner);
        }
    }
    g_main_loop_unref(loop);
    return status;
}
