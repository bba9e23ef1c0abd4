// halvo-keychain: the keychain broker of Halvo Brenn. Assembles the entry
// with the platform backends; everything else lives in the broker library.
#include "Entry.h"
#include "caller/codesign/EmbeddedAnchor.h"
#include "caller/procfs/ProcFsProcessTable.h"
#include "platform/module/PlatformLoader.h"
#include "platform/threads/ThreadTimer.h"
#include "process/Hygiene.h"

#include <optional>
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
    halvo::caller::procfs::ProcFsProcessTable processTable;
    // Signatures are read from the very processes the table pinned.
    module::PlatformLoader loader(
        halvo::caller::codesign::EmbeddedAnchor(),
        [](void* table, pid_t pid) noexcept {
            return static_cast<halvo::caller::procfs::ProcFsProcessTable*>(table)->openExecutable(
                pid);
        },
        &processTable);
    std::optional<Platform> platform;
    auto openPlatform = [&]() -> Platform* {
        // No code is loaded into a process that could not be made safe.
        module::PlatformPorts* ports = hardened ? loader.open() : nullptr;
        if (ports == nullptr) return nullptr;
        platform.emplace(Platform{*ports->keychain, *ports->approvalKeyLock, *ports->approvalKeys,
                                  timer, *ports->notifications, *ports->codeSigning, processTable,
                                  hardened});
        return &*platform;
    };

    FdReplyOutput out(STDOUT_FILENO);
    auto readStdin = [](void* buffer, std::size_t size) {
        return ::read(STDIN_FILENO, buffer, size);
    };

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunBroker(
        arguments, openPlatform, readStdin, out,
        {.serviceRoot = HALVO_SERVICE_ROOT, .brokerIdentifier = HALVO_BROKER_IDENTIFIER});
}
