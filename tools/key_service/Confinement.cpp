/*
 * Inspects the process's own capabilities and installs a seccomp filter against a few system
 * calls. ForeignUser and MayReadOtherProcesses only report, while DenyProcessAccess changes the
 * process for good: neither no_new_privs nor a filter can be taken back, and children inherit
 * both.
 */
#include "Confinement.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#define HALVO_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define HALVO_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define HALVO_AUDIT_ARCH AUDIT_ARCH_I386
#else
#error "the system-call filter needs this architecture's AUDIT_ARCH value"
#endif

namespace halvo::key_service::confinement {

namespace {

struct CapabilitySets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
};

std::optional<CapabilitySets> Capabilities() {
    // Pid 0 means the calling thread. Version 3 of the interface returns each set as two 32-bit
    // words, which are joined below: bit 0 of the high word becomes capability 32.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
    auto join = [](std::uint32_t low, std::uint32_t high) {
        return std::uint64_t{low} | std::uint64_t{high} << 32;
    };
    return CapabilitySets{join(data[0].effective, data[1].effective),
                          join(data[0].permitted, data[1].permitted)};
}

// True for an empty set. The kernel is asked only about bits that are set, and an error from prctl
// counts as not ambient.
bool AllAmbient(std::uint64_t capabilities) {
    for (int cap = 0; cap < 64; ++cap)
        if ((capabilities >> cap & 1) != 0 &&
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) != 1)
            return false;
    return true;
}

constexpr sock_filter Statement(std::uint16_t code, std::uint32_t k) {
    return {code, 0, 0, k};
}
// Jump offsets count the instructions to skip, so 0 goes on with the next one.
constexpr sock_filter JumpIfEqual(std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse) {
    return {BPF_JMP | BPF_JEQ | BPF_K, ifTrue, ifFalse, k};
}

constexpr std::uint32_t kDenied = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

} // namespace

std::optional<std::string> ForeignUser(const char* serviceUser) {
    std::optional<CapabilitySets> sets = Capabilities();
    if (!sets) return "its capabilities cannot be read";
    // A process with no permitted capabilities, or with ambient ones only, may run as any user, so
    // the user is not even looked up.
    if (sets->permitted == 0 || AllAmbient(sets->permitted)) return std::nullopt;
    const passwd* own = ::getpwnam(serviceUser);
    if (own == nullptr) return std::string("its user ") + serviceUser + " does not exist";
    uid_t real = 0, effective = 0, saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0) return "its user ids cannot be read";
    // All three ids must match, since a process can switch back to a differing saved or real id.
    if (real == own->pw_uid && effective == own->pw_uid && saved == own->pw_uid)
        return std::nullopt;
    return "it holds capabilities and runs as uid " + std::to_string(real) + ", not as " +
           serviceUser;
}

bool DenyProcessAccess() {
    // What CAP_SYS_PTRACE opens beyond /proc: another process's memory, its
    // descriptors (pidfd_getfd) and its execution (perf_event_open).
    constexpr long kDeniedCalls[] = {SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev,
                                     SYS_pidfd_getfd, SYS_perf_event_open};
    // The architecture is tested first because call numbers mean different calls on different
    // architectures. A match skips one instruction, the kill, and goes on to load the call number.
    std::vector<sock_filter> program = {
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        JumpIfEqual(HALVO_AUDIT_ARCH, 1, 0),
        Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        // x32 calls share the architecture value, numbered above this bit.
        {BPF_JMP | BPF_JGE | BPF_K, 0, 1, 0x40000000},
        Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
    };
    // Each call adds a pair: on a match the next instruction returns EPERM, otherwise it is
    // skipped and the next pair is tried. Five calls make ten instructions, and a number that
    // matches none reaches the final allow.
    for (long call : kDeniedCalls) {
        program.push_back(JumpIfEqual(static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(Statement(BPF_RET | BPF_K, kDenied));
    }
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // no_new_privs comes first because the kernel demands it, or CAP_SYS_ADMIN, before accepting a
    // filter. TSYNC applies the filter to all threads; if one cannot follow, the call returns that
    // thread's id, so only 0 is success.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

bool MayReadOtherProcesses() {
    std::optional<CapabilitySets> sets = Capabilities();
    return sets && (sets->effective >> CAP_SYS_PTRACE & 1) != 0;
}

} // namespace halvo::key_service::confinement
