// A run of the signed test host whose standard input stays open until the
// test closes it, so that a test can look at, signal or attach to the broker
// while it waits for the rest of its request.
#pragma once

#include "support/signed_host.h"

#include <sys/types.h>

namespace halvo::test {

// Makes the calling process what an ordinary program of its user is: no
// capabilities, and none regained by starting a program as root. Without it
// a test run as root could look into any process whatever the broker does.
// False when the process could not give them up.
bool BecomeOrdinary();

class RunningHost {
public:
    // Starts host (through options.between) with the broker; options.request
    // is written at once and the input stays open. cwd: the directory the
    // host and the broker start in (empty: the test's own); ordinary: they
    // start as after BecomeOrdinary().
    RunningHost(const SignedHost& signedHost, const HostRun& options,
                const std::filesystem::path& cwd = {}, bool ordinary = false);
    ~RunningHost(); // kills whatever still runs
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;

    // The broker's pid once it runs (its command name is the broker's); -1
    // when it did not start within ten seconds.
    pid_t brokerPid();
    // Waits until the broker has read everything written so far; false after
    // ten seconds.
    bool inputTaken();
    void write(const std::string& bytes);
    // Closes the input, then collects the output and the exit status.
    HostResult finish();

private:
    StartedProcess child_; // the host
};

} // namespace halvo::test
