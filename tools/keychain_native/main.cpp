// halvo-keychain: the keychain broker of Halvo Brenn. Assembles the entry
// with the platform backends; everything else lives in the broker library.
#include "entry.h"
#include "platform/authentication/SystemAuthentication.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/threads/ThreadTimer.h"
#include "platform/tpm/TpmKeys.h"
#include "platform/unavailable/Unavailable.h"

#include <string>
#include <unistd.h>
#include <vector>

#ifndef HALVO_SERVICE_ROOT
#error "HALVO_SERVICE_ROOT must name the host application's bundle identifier"
#endif

int main(int argc, char** argv) {
    using namespace halvo::keychain;

    threads::ThreadTimer timer;
    authentication::SystemAuthentication authentication([&timer] { return timer.lastDeadline(); });
    secret_service::SecretServiceKeychain keychain;
    tpm::TpmKeys keys(authentication);
    unavailable::UnavailableCodeSigning codeSigning;
    unavailable::UnavailableProcessTable processTable;
    Platform platform{keychain, keys, authentication, timer, codeSigning, processTable};

    FdOutput out(STDOUT_FILENO);
    auto readStdin = [](void* buffer, std::size_t size) {
        return ::read(STDIN_FILENO, buffer, size);
    };

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunBroker(arguments, platform, readStdin, out, HALVO_SERVICE_ROOT);
}
