// The broker assembled as main.cpp assembles it, except that its caller check
// passes: the end-to-end tests of the keychain run through it until they can
// run the signed broker from a signed host.
#include "entry.h"
#include "fakes/CallerFakes.h"
#include "platform/authentication/SystemAuthentication.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/threads/ThreadTimer.h"
#include "platform/tpm/TpmKeys.h"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using namespace halvo::keychain;

    threads::ThreadTimer timer;
    authentication::SystemAuthentication authentication([&timer] { return timer.lastDeadline(); });
    secret_service::SecretServiceKeychain keychain;
    tpm::TpmKeys keys(authentication);
    fakes::CallerWorld caller;
    Platform platform{keychain, keys, authentication, timer, caller.codeSigning, caller.processes};

    FdOutput out(STDOUT_FILENO);
    auto readStdin = [](void* buffer, std::size_t size) {
        return ::read(STDIN_FILENO, buffer, size);
    };

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunBroker(arguments, platform, readStdin, out, SERVICE_ROOT);
}
