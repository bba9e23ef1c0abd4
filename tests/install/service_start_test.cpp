// The key service as the machine starts it: installed with `cmake --install`
// and its package's postinst on a machine without systemd, then started by
// the bus's launch helper; and the build's program started as its systemd
// unit starts it. /etc, /usr and /var/lib are overlays on tmpfs in the test's
// own mount namespace, so the install, the service's user and its state stay
// there; a TPM simulator listens on port 2321 of the test's own network
// namespace, where the loader's default search would find it.
#include "support/namespaces.h"
#include "support/process.h"
#include "support/system_services.h"
#include "support/tpm_simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using halvo::test::ProcessResult;
using halvo::test::ReadFile;
using halvo::test::runProcess;
using halvo::test::SystemServices;
using halvo::test::TempDir;

halvo::test::TpmSimulator* simulator = nullptr;

constexpr const char* kLaunchHelper = "/usr/lib/dbus-1.0/dbus-daemon-launch-helper";
constexpr const char* kSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kInstalledProgram = "/usr/libexec/halvo-key-service";
constexpr const char* kServiceUser = KEY_SERVICE_USER;

void Mount(const char* source, const fs::path& where, const char* type, unsigned long flags,
           const std::string& data) {
    if (::mount(source, where.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        throw std::runtime_error("mounting " + std::string(type) + " on " + where.string() + ": " +
                                 std::strerror(errno));
}

// Directories of the machine that the test writes to as a package would,
// each an overlay whose changes live on a tmpfs; unmounted when it goes.
class Overlays {
public:
    explicit Overlays(const std::vector<fs::path>& directories) {
        try {
            Mount("tmpfs", scratch_.path(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
            mounts_.push_back(scratch_.path());
            int n = 0;
            for (const fs::path& directory : directories) {
                fs::path upper = scratch_.path() / std::to_string(n) / "upper";
                fs::path work = scratch_.path() / std::to_string(n++) / "work";
                fs::create_directories(upper);
                fs::create_directories(work);
                struct stat lower {};
                ::stat(directory.c_str(), &lower);
                ::chmod(upper.c_str(), lower.st_mode & 07777);
                Mount("overlay", directory, "overlay", 0,
                      "lowerdir=" + directory.string() + ",upperdir=" + upper.string() +
                          ",workdir=" + work.string());
                mounts_.push_back(directory);
            }
        } catch (...) {
            unmount();
            throw;
        }
    }
    ~Overlays() { unmount(); }

    // An empty tmpfs in place of `directory`.
    void hide(const fs::path& directory) {
        Mount("tmpfs", directory, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        mounts_.push_back(directory);
    }

private:
    void unmount() {
        for (auto where = mounts_.rbegin(); where != mounts_.rend(); ++where)
            ::umount2(where->c_str(), MNT_DETACH);
        mounts_.clear();
    }
    TempDir scratch_;
    std::vector<fs::path> mounts_;
};

std::string Status(pid_t pid) {
    return ReadFile("/proc/" + std::to_string(pid) + "/status");
}

// A field of /proc/<pid>/status, as written there.
std::string StatusField(pid_t pid, const std::string& name) {
    std::istringstream lines(Status(pid));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ":")) {
            std::string value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    return {};
}

// A capability set of CAP_SYS_PTRACE alone, as /proc/<pid>/status shows it.
std::string PtraceAlone() {
    char set[17];
    std::snprintf(set, sizeof set, "%016llx", 1ull << CAP_SYS_PTRACE);
    return set;
}

bool HoldsPtrace(pid_t pid) {
    std::string effective = StatusField(pid, "CapEff");
    return !effective.empty() && (std::stoull(effective, nullptr, 16) >> CAP_SYS_PTRACE & 1) != 0;
}

pid_t OwnerPid(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

struct Reply {
    GVariant* value = nullptr;
    std::string error; // the D-Bus error name, when it failed
    ~Reply() {
        if (value != nullptr) g_variant_unref(value);
    }
};

std::unique_ptr<Reply> Call(GDBusConnection* bus, const char* method, GVariant* arguments) {
    auto reply = std::make_unique<Reply>();
    GError* error = nullptr;
    reply->value = g_dbus_connection_call_sync(bus, KEY_SERVICE_NAME, KEY_SERVICE_PATH,
                                               KEY_SERVICE_NAME, method, arguments, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (error != nullptr) {
        gchar* name = g_dbus_error_get_remote_error(error);
        reply->error = name != nullptr ? name : error->message;
        g_free(name);
        g_error_free(error);
    }
    return reply;
}

bool KeysAvailable(const Reply& status) {
    if (status.value == nullptr) return true;
    GVariant* all = g_variant_get_child_value(status.value, 0);
    gboolean keys = TRUE;
    g_variant_lookup(all, "keys", "b", &keys);
    g_variant_unref(all);
    return keys;
}

std::string Skipped() {
    if (auto reason = halvo::test::SystemServicesUnavailable()) return *reason;
    if (simulator == nullptr) return *halvo::test::IsolateNetwork();
    if (::access(kLaunchHelper, F_OK) != 0) return std::string(kLaunchHelper) + " is not installed";
    return {};
}

// Installed as the package installs it, on a machine without systemd and
// without the service's user, whose TPM device is missing.
class InstalledService : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = Skipped(); !reason.empty()) GTEST_SKIP() << reason;
        if (!simulator->running()) simulator->start();
        overlays_ = std::make_unique<Overlays>(std::vector<fs::path>{"/etc", "/usr", "/var/lib"});
        if (fs::is_directory("/run/systemd")) overlays_->hide("/run/systemd");
        if (fs::exists("/dev/tpmrm0")) {
            std::ofstream(scratch_.path() / "not-a-tpm").close();
            Mount((scratch_.path() / "not-a-tpm").c_str(), "/dev/tpmrm0", "none", MS_BIND, "");
            hiddenDevice_ = true;
        }
        if (::getpwnam(kServiceUser) != nullptr || fs::exists(fs::path("/var/lib") / kServiceUser))
            GTEST_SKIP() << "the key service is installed on this machine";
        Run({CMAKE_BIN, "--install", BUILD_DIR, "--prefix", "/usr", "--component", "key-service"});
        Run({KEY_SERVICE_POSTINST, "configure"});
    }
    void TearDown() override {
        if (hiddenDevice_) ::umount2("/dev/tpmrm0", MNT_DETACH);
        overlays_.reset();
    }

    static void Run(const std::vector<std::string>& argv) {
        ProcessResult r = runProcess(argv, {{"PATH", kSearchPath}});
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    }

    TempDir scratch_;
    std::unique_ptr<Overlays> overlays_;
    bool hiddenDevice_ = false;
};

TEST_F(InstalledService, TheBusStartsItWithItsStateDirectoryCapabilityAndFilter) {
    const passwd* user = ::getpwnam(kServiceUser);
    ASSERT_NE(user, nullptr) << "postinst made no user";
    uid_t uid = user->pw_uid;
    fs::path state = fs::path("/var/lib") / kServiceUser;
    struct stat made {};
    ASSERT_EQ(::lstat(state.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, uid);
    EXPECT_EQ(made.st_mode & 07777, 0700u);

    SystemServices services({.busActivation = true});
    std::unique_ptr<Reply> status = Call(services.bus(), "Status", nullptr);
    ASSERT_EQ(status->error, "") << ReadFile("/run/dbus/fixture/dbus.log");
    pid_t pid = OwnerPid(services.bus(), KEY_SERVICE_NAME);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(StatusField(pid, "Uid"), std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                           std::to_string(uid) + "\t" + std::to_string(uid));
    // The launch helper drops supplementary groups; the TPM's group is its primary one.
    const group* tss = ::getgrnam("tss");
    ASSERT_NE(tss, nullptr);
    EXPECT_EQ(StatusField(pid, "Gid").substr(0, StatusField(pid, "Gid").find('\t')),
              std::to_string(tss->gr_gid));
    EXPECT_EQ(StatusField(pid, "CapEff"), PtraceAlone()) << Status(pid);
    EXPECT_EQ(StatusField(pid, "CapPrm"), PtraceAlone());
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(StatusField(pid, "Seccomp"), "2");

    struct stat secret {};
    ASSERT_EQ(::lstat((state / "service-secret").c_str(), &secret), 0);
    EXPECT_EQ(secret.st_uid, uid);
    EXPECT_EQ(secret.st_mode & 07777, 0600u);

    // The simulator listens where the loader's own search ends, and is not used.
    EXPECT_FALSE(KeysAvailable(*status));
    // Asked by a program that is not the broker: refused before the TPM is touched.
    std::unique_ptr<Reply> created =
        Call(services.bus(), "CreateKey", g_variant_new("(sh)", "presence", 0));
    EXPECT_EQ(created->error, KEY_SERVICE_NAME ".Error.NotAllowed");
    EXPECT_TRUE(simulator->transientHandles().empty());
}

// The file capability is the program's whoever runs it; it serves no one but
// the service's own user.
TEST_F(InstalledService, WithItsFileCapabilityItRefusesToRunAsAnyoneElse) {
    ProcessResult capability = runProcess({"/usr/sbin/getcap", kInstalledProgram}, {});
    EXPECT_NE(capability.out.find("cap_sys_ptrace=ep"), std::string::npos) << capability.out;

    SystemServices services;
    for (const std::vector<std::string>& as :
         {std::vector<std::string>{},
          std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + services.user(),
                                   "--regid=" + services.user(), "--clear-groups", "--"}}) {
        std::vector<std::string> argv = as;
        argv.push_back(kInstalledProgram);
        ProcessResult r = runProcess(argv, services.environment());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("refuses to run"), std::string::npos) << r.err;
    }
}

// Started as the build's program, as a service user of the fixture's: with
// the unit's capability settings, and without any.
class StartedService : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = Skipped(); !reason.empty()) GTEST_SKIP() << reason;
    }
    pid_t start(SystemServices& services) {
        ::chown(state_.path().c_str(), services.serviceUid(), static_cast<gid_t>(-1));
        return services.startService(
            {KEY_SERVICE_PROGRAM}, {{"STATE_DIRECTORY", state_.path().string()}}, KEY_SERVICE_NAME);
    }
    TempDir state_;
};

TEST_F(StartedService, TheUnitsSettingsGiveItTheCapability) {
    SystemServices services(
        {.busPolicies = {KEY_SERVICE_FILES "/" KEY_SERVICE_NAME ".conf"}, .serviceUser = true});
    pid_t pid = start(services);
    for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"})
        EXPECT_EQ(StatusField(pid, set), PtraceAlone()) << set;
    EXPECT_EQ(StatusField(pid, "Seccomp"), "2");
    EXPECT_EQ(services.serviceLog(), "");
}

TEST_F(StartedService, WithoutTheCapabilityItSaysWhyOnceAtStart) {
    SystemServices services({.busPolicies = {KEY_SERVICE_FILES "/" KEY_SERVICE_NAME ".conf"},
                             .serviceUser = true,
                             .serviceCapability = false});
    pid_t pid = start(services);
    EXPECT_FALSE(HoldsPtrace(pid));
    EXPECT_EQ(StatusField(pid, "Seccomp"), "2");
    std::unique_ptr<Reply> status = Call(services.bus(), "Status", nullptr);
    EXPECT_EQ(status->error, "");
    std::string log = services.serviceLog();
    auto first = log.find("lacks CAP_SYS_PTRACE");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("lacks CAP_SYS_PTRACE", first + 1), std::string::npos) << log;
}

// A state directory that others may write to could have its secret swapped.
TEST_F(StartedService, RefusesAStateDirectoryThatIsNotItsAlone) {
    SystemServices services({.serviceUser = true});
    struct Case {
        const char* name;
        uid_t owner;
        fs::perms mode;
    };
    const Case cases[] = {
        {"group-writable", services.serviceUid(), fs::perms::owner_all | fs::perms::group_all},
        {"world-writable", services.serviceUid(), fs::perms::all},
        {"root's", 0, fs::perms::owner_all},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(state_.path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        fs::permissions(state_.path(), c.mode);
        ProcessResult r =
            runProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(services.serviceUid()),
                        "--regid=" + std::to_string(services.serviceUid()), "--clear-groups", "--",
                        KEY_SERVICE_PROGRAM},
                       {{"STATE_DIRECTORY", state_.path().string()}, {"PATH", kSearchPath}});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("state directory"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(state_.path() / "service-secret")) << c.name;
    }
}

} // namespace

int main(int argc, char** argv) {
    halvo::test::IsolateMounts();
    return halvo::test::RunTestsWithSimulator(argc, argv, simulator);
}
