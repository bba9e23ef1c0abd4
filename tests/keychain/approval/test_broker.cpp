// The broker as halvo-keychain assembles it, with the real key service (TPM)
// and authentication service (pinentry, fprintd), but with a keychain kept in
// the file HALVO_TEST_KEYCHAIN names and a caller check that the host
// application always passes. The approval tests run it until the broker's own
// keychain and caller check are in place.
#include "FileKeychain.h"
#include "entry.h"
#include "fakes/CallerFakes.h"
#include "platform/authentication/SystemAuthentication.h"
#include "platform/threads/ThreadTimer.h"
#include "platform/tpm/TpmKeys.h"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace halvo::keychain;

    const char* file = std::getenv("HALVO_TEST_KEYCHAIN");
    if (!file) return 70;

    threads::ThreadTimer timer;
    authentication::SystemAuthentication authentication([&timer] { return timer.lastDeadline(); });
    testing::FileKeychain keychain(file);
    tpm::TpmKeys keys(authentication);
    fakes::CallerWorld caller;
    Platform platform{keychain, keys, authentication, timer, caller.codeSigning, caller.processes};

    FdOutput out(STDOUT_FILENO);
    auto readStdin = [](void* buffer, std::size_t size) {
        return ::read(STDIN_FILENO, buffer, size);
    };
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunBroker(arguments, platform, readStdin, out, "org.example.halvo.brenn");
}
