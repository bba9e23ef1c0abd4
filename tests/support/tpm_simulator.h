// A TPM 2.0 simulator (swtpm) on localhost port 2321, control port 2322, with
// its state in a temporary directory: where the TCTI loader's default search
// finds a TPM when the machine has none. Started by the test and never left
// running: it is killed when this object goes, when the test process exits,
// and by the kernel when the test process dies.
//
// The ports are those of the test process's own network namespace, shared
// with its children (the broker, tpm2_getcap) and no one else, so two runs
// at once, or a person's own simulator, never meet.
#pragma once

#include "support/process.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvo::test {

class TpmSimulator {
public:
    static constexpr int kPort = 2321;
    static constexpr const char* kTcti = "swtpm:host=127.0.0.1,port=2321";

    TpmSimulator(); // started
    ~TpmSimulator();
    TpmSimulator(const TpmSimulator&) = delete;
    TpmSimulator& operator=(const TpmSimulator&) = delete;

    // Keeps the state directory, so a restarted simulator is the same TPM.
    void stop();
    void start();
    // A new TPM: fresh state, so nothing made before loads in it.
    void replace();
    bool running() const { return pid_ > 0; }

    // The transient object handles the TPM holds (tpm2_getcap handles-transient).
    std::vector<std::string> transientHandles() const;

private:
    std::optional<TempDir> state_;
    pid_t pid_ = -1;
};

// Moves the process to a network namespace of its own with its loopback up:
// as root directly, otherwise inside a user namespace of its own with the same
// ids. Must come before any thread starts, as a new user namespace needs.
// Answers why it could not, the same on every call; a simulator is never
// started before it succeeds.
std::optional<std::string> IsolateNetwork();

// A test program's main: isolates the process and, where that succeeded,
// points `simulator` at a started simulator while the tests run. Where it
// stays null the tests skip, with IsolateNetwork's answer as the reason.
int RunTestsWithSimulator(int argc, char** argv, TpmSimulator*& simulator);

} // namespace halvo::test
