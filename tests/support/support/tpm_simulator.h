// A TPM 2.0 simulator (swtpm) on localhost port 2321, control port 2322, with
// its state in a temporary directory: where the TCTI loader's default search
// finds a TPM when the machine has none. Started by the test and never left
// running: it is killed when this object goes, when the test process exits,
// and by the kernel when the test process dies.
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

} // namespace halvo::test
