// The platform the broker needs for a request, which --version and a refused
// command line never touch: the Secret Service, the key service, the desktop's
// notices, the approval keys' lock (GLib and libsecret) and the code-signing
// check (OpenSSL). Linked into the broker by default; where the build sets
// KeychainModule, a module the broker opens from that absolute path, so that
// starting the broker maps none of those libraries.
//
// In that form broker and module each link their own C++ runtime, so what
// crosses is kept narrow: two C functions, the ports' virtual calls, and
// objects that the side which made them also destroys (HeldLock, Code and
// Requirement through their virtual destructors). No exception crosses either
// way: each port's calls and the callbacks each side gives the other end the
// process where one would escape, as an uncaught one did before.
#pragma once

#include "caller/CodeSigning.h"
#include "platform/ApprovalKeyLock.h"
#include "platform/ApprovalKeys.h"
#include "platform/Keychain.h"
#include "platform/Notifications.h"

#include <cstddef>
#include <sys/types.h>

namespace halvo::keychain::module {

struct PlatformPorts {
    Keychain* keychain;
    ApprovalKeyLock* approvalKeyLock;
    ApprovalKeys* approvalKeys;
    Notifications* notifications;
    caller::CodeSigning* codeSigning;
};

// The executable a process runs, opened by the broker's process table (-1
// when it cannot): signatures are read from the very processes it pinned.
using OpenRunning = int (*)(void* context, pid_t pid) noexcept;

} // namespace halvo::keychain::module

// Changed with any change of the ports or of PlatformPorts: a broker finds
// no module of another version.
#define HALVO_KEYCHAIN_PLATFORM_MAKE "halvo_keychain_platform_make_1"
#define HALVO_KEYCHAIN_PLATFORM_FREE "halvo_keychain_platform_free_1"

extern "C" {
// anchor: the signing anchor's PEM text (anchorSize bytes, may be empty).
// Null when the platform could not be made.
halvo::keychain::module::PlatformPorts*
halvo_keychain_platform_make_1(const char* anchor, std::size_t anchorSize,
                               halvo::keychain::module::OpenRunning openRunning,
                               void* context) noexcept;
void halvo_keychain_platform_free_1(halvo::keychain::module::PlatformPorts* ports) noexcept;
}
