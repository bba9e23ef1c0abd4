// A process between the host and the broker: starts the command, waits for
// it and ends with its exit status.
//   test_relay [--hide] [--trace] command [arguments...]
// --hide first removes the relay's own executable file, so that its
// executable path can no longer be read from the process table. --trace
// starts the command under the relay's ptrace, as a debugger would, and
// keeps tracing it to its end.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ptrace.h>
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
    bool trace = false;
    if (first < argc && std::strcmp(argv[first], "--trace") == 0) {
        trace = true;
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: test_relay [--hide] command [arguments...]\n");
        return 64;
    }
    pid_t child = fork();
    if (child < 0) return 125;
    if (child == 0) {
        if (trace && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
        execv(argv[first], argv + first);
        std::fprintf(stderr, "test-relay: cannot start %s: %s\n", argv[first],
                     std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) continue;
            return 125;
        }
        if (!WIFSTOPPED(status)) break;
        // The stop after exec is the tracer's own; other signals go on to the child.
        int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
