// halvo-keychain: the keychain broker of Halvo Brenn. Assembles the entry
// with the platform backends; everything else lives in the broker library.
#include "Entry.h"
#include "caller/codesign/EmbeddedAnchor.h"
#include "caller/codesign/OpenSslCodeSigning.h"
#include "caller/procfs/ProcFsProcessTable.h"
#include "platform/key_service/KeyServiceKeys.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/secret_service/NameLock.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/threads/ThreadTimer.h"
#include "process/Hygiene.h"

#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#ifndef HALVO_SERVICE_ROOT
#error "HALVO_SERVICE_ROOT must name the host application's bundle identifier"
#endif
#ifndef HALVO_BROKER_IDENTIFIER
#error "HALVO_BROKER_IDENTIFIER must name the broker's own signing identifier"
#endif

int main(int argc, char** argv) {
    using namespace halvo::keychain;
    // First of all: nothing may have opened a file or held a secret yet.
    const bool hardened =
        halvo::process::CloseInheritedDescriptors() && halvo::process::HardenProcess();

    threads::ThreadTimer timer;
    secret_service::SecretServiceKeychain keychain;
    secret_service::NameLock approvalKeyLock(keychain.connection(), HALVO_SERVICE_ROOT);
    key_service::KeyServiceClient keyService;
    key_service::KeyServiceKeys keys(keyService);
    notifications::DesktopNotifications notifications;
    halvo::caller::procfs::ProcFsProcessTable processTable;
    // Signatures are read from the very processes the table pinned.
    halvo::caller::codesign::OpenSslCodeSigning codeSigning(
        halvo::caller::codesign::EmbeddedAnchor(),
        [&processTable](pid_t pid) { return processTable.openExecutable(pid); });
    Platform platform{keychain,      approvalKeyLock, keys,         timer,
                      notifications, codeSigning,     processTable, hardened};

    FdReplyOutput out(STDOUT_FILENO);
    auto readStdin = [](void* buffer, std::size_t size) {
        return ::read(STDIN_FILENO, buffer, size);
    };

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunBroker(
        arguments, platform, readStdin, out,
        {.serviceRoot = HALVO_SERVICE_ROOT, .brokerIdentifier = HALVO_BROKER_IDENTIFIER});
}
