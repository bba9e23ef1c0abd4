// The one privilege the service holds, CAP_SYS_PTRACE, serves /proc's access
// checks (reading another user's /proc/<pid>/exe and fd/) and nothing else.
#pragma once

#include <optional>
#include <string>

namespace halvo::key_service::confinement {

// Why the process must not run (nothing when it may): it holds capabilities
// that it was not handed as ambient ones by whoever started it (a file
// capability, or root's), while its user is not `serviceUser`.
std::optional<std::string> ForeignUser(const char* serviceUser);

// Sets no_new_privs and a system-call filter under which ptrace,
// process_vm_readv, process_vm_writev, pidfd_getfd and perf_event_open fail
// with EPERM and a call of another architecture ends the process. False when
// either could not be set.
bool DenyProcessAccess();

// Whether CAP_SYS_PTRACE is in the effective set.
bool MayReadOtherProcesses();

} // namespace halvo::key_service::confinement
