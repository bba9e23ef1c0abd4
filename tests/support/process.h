// Runs a built tool as its host would: an argument vector, an environment and
// standard input in; standard output, standard error and the exit status out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvo::test {

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1; // exit code, or 128 + signal number
};

struct ProcessOptions {
    std::string input{};
    // Where the child's standard output goes instead of a pipe (for example
    // /dev/full); empty: captured into ProcessResult::out.
    std::string stdoutPath{};
    std::string cwd{};           // where the child starts; empty: here
    bool (*prepare)() = nullptr; // run in the child before exec; false ends it
};

class ExecArguments;

// A child started with pipes to its standard streams (output only when no
// stdoutPath is given); the caller owns the pid and the descriptors.
struct StartedProcess {
    pid_t pid = -1;
    int input = -1, output = -1, error = -1;
};
StartedProcess startProcess(const ExecArguments& exec, const ProcessOptions& options);
// Writes input and closes it, reads both outputs to their ends and waits for
// the child; the child's descriptors and pid are spent afterwards.
ProcessResult finishProcess(StartedProcess& child, const std::string& input);

// Asks a started child to end (SIGTERM), kills it when it has not ended
// within `grace`, and reaps it.
void stopProcess(pid_t pid, std::chrono::milliseconds grace);

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& input = {});
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const ProcessOptions& options);

// An argument vector and an environment in the form execve takes, built
// before fork: the child of a threaded process must not allocate.
class ExecArguments {
public:
    ExecArguments(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env);
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_, envp_;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    pid_t owner_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

} // namespace halvo::test
