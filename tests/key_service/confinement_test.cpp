// The service's own system-call filter and its rule about who may run it
// with capabilities, each tried in a child process of its own.
#include "Confinement.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::key_service {
namespace {

// The child's exit status: 0 when `check` held. _exit, so that no leak check
// (which would need ptrace) runs in a filtered child.
int InChild(const std::function<bool()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(check() ? 0 : 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool FailsWithEperm(long result) {
    return result == -1 && errno == EPERM;
}

TEST(Confinement, TheFilterDeniesReadingAndTracingProcessesAndNothingElse) {
    struct Call {
        const char* name;
        std::function<long()> call;
        bool harmlessUnfiltered; // tried before the filter too: it must not fail with EPERM
    };
    static int value = 7;
    static iovec local{&value, sizeof value}, remote{&value, sizeof value};
    const Call denied[] = {
        {"ptrace TRACEME", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }, false},
        {"ptrace ATTACH", [] { return ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr); },
         false},
        {"process_vm_readv",
         [] { return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0); }, true},
        {"process_vm_writev",
         [] { return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0); }, true},
        {"pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, -1, 0, 0); }, true},
        {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); },
         true},
    };
    for (const Call& c : denied) {
        if (c.harmlessUnfiltered) {
            EXPECT_EQ(InChild([&] { return !FailsWithEperm(c.call()); }), 0)
                << c.name << " fails unfiltered";
        }
        EXPECT_EQ(InChild([&] {
                      return confinement::DenyProcessAccess() && FailsWithEperm(c.call()) &&
                             ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 && ::getpid() > 0 &&
                             ::access("/", F_OK) == 0;
                  }),
                  0)
            << c.name;
    }
}

// Root of the machine holds every capability, none of them ambient; a process
// that gave them up holds none; one started as systemd starts the service
// holds CAP_SYS_PTRACE alone, ambient.
TEST(Confinement, OnlyItsOwnUserMayHoldCapabilitiesItWasNotHanded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t other = nobody->pw_uid;
    auto becomeWithPtrace = [other](bool ambient) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_SYS_PTRACE;
        return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::setresuid(other, other, other) == 0 &&
               ::syscall(SYS_capset, &header, data) == 0 &&
               (!ambient ||
                ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_PTRACE, 0, 0) == 0);
    };
    struct Case {
        const char* name;
        std::function<bool()> become;
        const char* serviceUser;
        bool mayRun;
        bool mayReadProcesses;
    };
    const Case cases[] = {
        {"root, as another user", [] { return true; }, "nobody", false, true},
        {"root, as its own user", [] { return true; }, "root", true, true},
        {"no capability", [other] { return ::setresuid(other, other, other) == 0; }, "root", true,
         false},
        {"the capability, not ambient", [&] { return becomeWithPtrace(false); }, "root", false,
         true},
        {"the capability, not ambient, its own user", [&] { return becomeWithPtrace(false); },
         "nobody", true, true},
        {"the capability, ambient", [&] { return becomeWithPtrace(true); }, "root", true, true},
        {"a user that does not exist", [&] { return becomeWithPtrace(false); },
         "halvo-no-such-user", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InChild([&] {
                      return c.become() &&
                             !confinement::ForeignUser(c.serviceUser).has_value() == c.mayRun &&
                             confinement::MayReadOtherProcesses() == c.mayReadProcesses;
                  }),
                  0)
            << c.name;
    }
}

} // namespace
} // namespace halvo::key_service
