/*
 * Starts child processes with their standard streams on pipes, gathers what they write and reaps
 * them. runProcess builds the argument block, forks through startProcess and hands the child to
 * finishProcess, which returns output and status. A caller that needs the child while it runs
 * calls startProcess itself and ends with finishProcess or stopProcess. The temporary directory
 * and file helpers stand apart from that path.
 */
#include "support/process.h"

#include "support/json_schema.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

// Takes its message from errno, so it must directly follow the call it judges.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input) {
    return runProcess(argv, env, ProcessOptions{.input = input});
}

StartedProcess startProcess(const ExecArguments& exec, const ProcessOptions& options) {
    int in[2], out[2], err[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
          "pipe");
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        // The directory changes first, so a relative stdoutPath is resolved against cwd. The child
        // leaves through _exit, which skips the exit handlers and static destructors copied from
        // the parent; 126 marks a failed preparation, 127 a failed execve.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.prepare != nullptr && !options.prepare()) _exit(126);
        dup2(in[0], 0);
        if (options.stdoutPath.empty()) {
            dup2(out[1], 1);
        } else {
            int fd = open(options.stdoutPath.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
        }
        dup2(err[1], 2);
        // execve does not search PATH, so argv[0] must be a path to the program.
        execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    // The parent drops the child's ends. If it kept out[1] or err[1] open, finishProcess would
    // never read an end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const ProcessOptions& options) {
    ExecArguments exec(argv, env);
    StartedProcess child = startProcess(exec, options);
    ProcessResult result = finishProcess(child, options.input);
    // Every answer a test sees must be one its protocol's schema allows.
    std::string program = argv.empty() ? "" : std::filesystem::path(argv[0]).filename().string();
    std::string failure;
    if (program == "halvo-calendar")
        failure = CheckCalendarOutput({argv.begin() + 1, argv.end()}, result.out);
    else if (program == "halvo-keychain")
        failure = CheckBrokerReply(result.out);
    // A non-fatal failure: the test is marked failed, yet the caller still gets the result.
    if (!failure.empty())
        ADD_FAILURE() << program << " wrote what its schema does not allow: " << failure;
    return result;
}

ProcessResult finishProcess(StartedProcess& child, const std::string& input) {
    pid_t pid = child.pid;
    // Feed the input and drain both outputs together so that neither side can block.
    ProcessResult result;
    std::size_t written = 0;
    int inFd = child.input;
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE and ends
    // only the feeding, not the test process. The setting is process-wide and stays after the
    // return.
    std::signal(SIGPIPE, SIG_IGN);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        // poll skips negative descriptors, so a finished stream keeps its slot without being
        // watched.
        pollfd fds[3] = {{outOpen ? child.output : -1, POLLIN, 0},
                         {errOpen ? child.error : -1, POLLIN, 0},
                         {inFd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            check(false, "poll");
        }
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe can report POLLHUP alone, and
            // the read that returns 0 is what marks it finished.
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
        if (inFd >= 0 && fds[2].revents) {
            ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    close(child.output);
    close(child.error);
    if (inFd >= 0) close(inFd);
    child.input = child.output = child.error = -1;

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        check(errno == EINTR, "waitpid");
    child.pid = -1;
    // A child killed by SIGKILL (9) is reported as 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Zero means the child still runs; a returned pid means it was reaped here.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ExecArguments::ExecArguments(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env) {
    strings_ = argv;
    for (const auto& [k, v] : env)
        strings_.push_back(k + "=" + v);
    // Pointers are taken only once strings_ has its final size, since growing it could move the
    // characters. With two arguments and one variable, argv_ points at strings 0 and 1, envp_ at
    // string 2, and each ends with the null that execve needs.
    for (std::size_t i = 0; i < argv.size(); ++i)
        argv_.push_back(strings_[i].data());
    argv_.push_back(nullptr);
    for (std::size_t i = argv.size(); i < strings_.size(); ++i)
        envp_.push_back(strings_[i].data());
    envp_.push_back(nullptr);
}

TempDir::TempDir() : owner_(getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-test-XXXXXX").string();
    // mkdtemp replaces the Xs in place, so pattern holds the real name afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // A forked child that exits through exit() runs the destructors of static
    // fixtures too; the directory is still its parent's.
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace halvo::test
