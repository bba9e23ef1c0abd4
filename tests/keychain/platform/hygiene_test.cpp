// The broker's own process made safe before it does anything.
#include "process/Hygiene.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::process {
namespace {

// Compares device numbers, not paths, so it also holds for a descriptor opened under another name.
// st_rdev has a meaning only for device files, hence the test for a character device first.
bool IsDevNull(int fd) {
    struct stat st, null;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// Runs body in a child with the given descriptors closed; its exit code.
int InChild(std::initializer_list<int> closed, bool (*body)()) {
    // Hardening and closing descriptors cannot be undone, so they happen in a child and the test
    // runner keeps its own. _exit skips the exit handlers and buffered output inherited from the
    // runner. A child ended by a signal gives -1, which no test expects.
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : closed)
            close(fd);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HardenProcess, NoCoreAndNoLateDebugger) {
    EXPECT_EQ(InChild({},
                      [] {
                          rlimit core{};
                          // The hard limit has to be zero too, since a process may raise its soft
                          // limit up to the hard one.
                          return HardenProcess() && prctl(PR_GET_DUMPABLE) == 0 &&
                                 getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 &&
                                 core.rlim_max == 0;
                      }),
              0);
}

TEST(HardenProcess, ClosedStandardDescriptorsBecomeDevNull) {
    // Without it the first file opened takes the lowest closed descriptor.
    EXPECT_EQ(InChild({1},
                      [] {
                          return HardenProcess() && IsDevNull(1) &&
                                 open("/proc/self/stat", O_RDONLY) > 2;
                      }),
              0)
        << "standard output";
    EXPECT_EQ(
        InChild({0, 1, 2},
                [] { return HardenProcess() && IsDevNull(0) && IsDevNull(1) && IsDevNull(2); }),
        0)
        << "all three";
    EXPECT_EQ(InChild({0, 2}, [] { return HardenProcess() && IsDevNull(0) && IsDevNull(2); }), 0)
        << "0 and 2";
}

TEST(CloseInheritedDescriptors, OnlyTheStandardOnesStay) {
    EXPECT_EQ(InChild({},
                      [] {
                          int sockets[2];
                          // Number 200 leaves a wide gap after the other descriptors, so closing
                          // that stops at the first unused number would miss it.
                          if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0 ||
                              dup2(sockets[0], 200) != 200)
                              return false;
                          if (!CloseInheritedDescriptors()) return false;
                          // EBADF is the proof that the number is closed; any other error would
                          // leave that open.
                          for (int fd : {sockets[0], sockets[1], 200})
                              if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
                          for (int fd = 0; fd <= 2; ++fd)
                              if (fcntl(fd, F_GETFD) < 0) return false;
                          return true;
                      }),
              0);
}

} // namespace
} // namespace halvo::process
