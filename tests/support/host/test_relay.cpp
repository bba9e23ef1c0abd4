// A process between the host and the broker: starts the command, waits for
// it and ends with its exit status.
//   test_relay [--hide] command [arguments...]
// --hide first removes the relay's own executable file, so that its
// executable path can no longer be read from the process table.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--hide") == 0) {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 125;
        self[n] = '\0';
        if (unlink(self) != 0) return 125;
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: test_relay [--hide] command [arguments...]\n");
        return 64;
    }
    pid_t child = fork();
    if (child < 0) return 125;
    if (child == 0) {
        execv(argv[first], argv + first);
        std::fprintf(stderr, "test-relay: cannot start %s: %s\n", argv[first],
                     std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 125;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
