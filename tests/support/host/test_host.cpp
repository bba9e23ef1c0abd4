// Plays the host application: started from inside its bundle, it starts a
// command (the broker, or processes that lead to it) with the request it was
// given on standard input, passes the broker's output through, and ends with
// the command's exit status (128 + signal number when a signal ended it).
//   test_host [--closed-output] [--pass-stdin] [--close <fd>]... command [arguments...]
// The request reaches the command as a file, so that afterwards the host can
// tell how much of it was read; it says so as the last line on standard
// error: "test-host: read <n>". --closed-output gives the command a standard
// output whose reader has already gone; --pass-stdin gives it the host's own
// standard input instead of the file (and the host reports reading -1);
// --close starts it with that descriptor closed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "test-host: %s: %s\n", what, std::strerror(errno));
    _exit(125);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n, size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool closedOutput = false, passStdin = false;
    std::vector<int> closed;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--closed-output") == 0)
            closedOutput = true;
        else if (std::strcmp(argv[first], "--pass-stdin") == 0)
            passStdin = true;
        else if (std::strcmp(argv[first], "--close") == 0 && first + 1 < argc)
            closed.push_back(std::atoi(argv[++first]));
        else
            break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: test_host [--closed-output] [--pass-stdin] [--close <fd>]... "
                             "command [arguments...]\n");
        return 64;
    }

    int request = passStdin ? dup(STDIN_FILENO) : memfd_create("request", MFD_CLOEXEC);
    if (request < 0) Die("memfd_create");
    char buffer[65536];
    while (!passStdin) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("read");
        if (n == 0) break;
        if (!WriteAll(request, buffer, static_cast<std::size_t>(n))) Die("write");
    }
    if (!passStdin && lseek(request, 0, SEEK_SET) != 0) Die("lseek");

    int output = STDOUT_FILENO;
    if (closedOutput) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) Die("pipe");
        close(pipeFds[0]);
        output = pipeFds[1];
    }

    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
        // A desktop application's children start with SIGPIPE at its default.
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(request, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(126);
        for (int fd : closed)
            close(fd);
        execv(argv[first], argv + first);
        std::fprintf(stderr, "test-host: cannot start %s: %s\n", argv[first], std::strerror(errno));
        _exit(127);
    }
    if (closedOutput) close(output);

    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) Die("waitpid");
    off_t consumed = passStdin ? -1 : lseek(request, 0, SEEK_CUR);
    std::fprintf(stderr, "test-host: read %lld\n", static_cast<long long>(consumed));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
