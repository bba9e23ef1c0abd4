// The pinentry program's process: started with fork and exec on two pipes,
// ended and reaped on every way out.
#pragma once

#include <filesystem>
#include <mutex>
#include <sys/types.h>

namespace halvo::pinentry {

// What a prompt shares with the process it runs, for cancelling from another
// thread: the process is started, killed and reaped under the lock, so a pid
// is never signalled after it could have been reused.
struct ChildControl {
    std::mutex mutex;
    bool cancelled = false;
    pid_t running = -1; // the started, not yet reaped program
};

// The program with its standard input and output on pipes to this process and
// its standard error on /dev/null, default signal dispositions and an empty
// signal mask; it dies with the thread that started it. Nothing is started
// once the control is cancelled.
class ChildProcess {
public:
    ChildProcess(ChildControl& control, const std::filesystem::path& program);
    // Closing its input ends a pinentry; one that lingers is killed.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool cancelled();
    int input() const { return in_; }   // the program's standard input
    int output() const { return out_; } // the program's standard output

private:
    ChildControl& control_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

} // namespace halvo::pinentry
