/*
 * Each function makes direct system calls on its own process and reports failure through its
 * result, leaving the caller to decide whether to go on.
 */
#include "Hygiene.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvo::process {

bool HardenProcess() {
    bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    struct rlimit none {};
    // The call stands before `&& ok` so that it runs even when prctl failed.
    ok = ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            ok = false;
        }
    }
    return ok;
}

bool CloseInheritedDescriptors() {
    return ::close_range(3, ~0U, 0) == 0;
}

} // namespace halvo::process
