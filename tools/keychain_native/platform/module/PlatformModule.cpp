// The module's side: the Linux backends behind the ports, each call guarded
// so that no exception crosses into the broker's runtime.
#include "PlatformModule.h"

#include "caller/codesign/OpenSslCodeSigning.h"
#include "platform/key_service/KeyServiceKeys.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/secret_service/NameLock.h"
#include "platform/secret_service/SecretServiceKeychain.h"

#include <memory>
#include <new>
#include <string_view>

namespace halvo::keychain::module {
namespace {

// noexcept overrides: an exception ends the process here, in the runtime
// that threw it.
class GuardedKeychain final : public Keychain {
public:
    // Holds a reference only, so the wrapped keychain must outlive this object. The same goes for
    // the other four wrappers, and LinuxPlatform keeps the rule through the order of its members.
    explicit GuardedKeychain(Keychain& inner) : inner_(inner) {}
    OSStatus copyMatchingData(const ItemQuery& query,
                              std::optional<Bytes>& data) noexcept override {
        return inner_.copyMatchingData(query, data);
    }
    OSStatus copyMatchingAttributes(const ItemQuery& query) noexcept override {
        return inner_.copyMatchingAttributes(query);
    }
    OSStatus add(const ItemQuery& query, std::span<const std::uint8_t> data,
                 const std::string& label) noexcept override {
        return inner_.add(query, data, label);
    }
    OSStatus update(const ItemQuery& query, const ItemUpdate& changes) noexcept override {
        return inner_.update(query, changes);
    }
    OSStatus remove(const ItemQuery& query) noexcept override { return inner_.remove(query); }
    OSStatus defaultKeychainStatus(bool& unlocked) noexcept override {
        return inner_.defaultKeychainStatus(unlocked);
    }
    void setUserInteractionAllowed(bool allowed) noexcept override {
        inner_.setUserInteractionAllowed(allowed);
    }

private:
    Keychain& inner_;
};

class GuardedLock final : public ApprovalKeyLock {
public:
    explicit GuardedLock(ApprovalKeyLock& inner) : inner_(inner) {}
    // The held lock passes to the caller. Destroying it later goes through its virtual destructor,
    // so the release again runs the code of the side that made it.
    std::unique_ptr<HeldLock> take() noexcept override { return inner_.take(); }

private:
    ApprovalKeyLock& inner_;
};

// Calls pass straight through except sign(), which puts a deadline of the module's own between the
// broker and the key backend.
class GuardedKeys final : public ApprovalKeys {
public:
    explicit GuardedKeys(ApprovalKeys& inner) : inner_(inner) {}
    Confirmations confirmations() noexcept override { return inner_.confirmations(); }
    std::optional<NewKey> create(ApprovalKind kind) noexcept override {
        return inner_.create(kind);
    }
    Answered<OpenedKey> publicKey(std::span<const std::uint8_t> tokenData) noexcept override {
        return inner_.publicKey(tokenData);
    }
    // The broker's deadline ends a wait of the module's own deadline, through
    // a callback of the module's that throws nothing into the broker's timer.
    Answered<Bytes> sign(std::span<const std::uint8_t> tokenData,
                         std::span<const std::uint8_t> message, const std::string& reason,
                         Deadline& deadline) noexcept override {
        // Shared, because the broker's deadline may pass after sign() has returned: the callback's
        // copy then keeps this object alive, where a reference to a local would dangle.
        auto own = std::make_shared<Deadline>();
        // Registered before the call below, which blocks while the person is asked. When the
        // broker's deadline passes, this calls own->pass(), which in turn runs the callback that
        // KeyServiceKeys::sign() put on own, and that cancels the pending signature.
        deadline.onPass([own]() noexcept { own->pass(); });
        // The backend gets *own and never sees the broker's deadline, so the callback it registers
        // stays on an object of the module's.
        return inner_.sign(tokenData, message, reason, *own);
    }

private:
    ApprovalKeys& inner_;
};

class GuardedNotifications final : public Notifications {
public:
    explicit GuardedNotifications(Notifications& inner) : inner_(inner) {}
    std::optional<std::uint32_t> show(const Notice& notice) noexcept override {
        return inner_.show(notice);
    }
    void close(std::uint32_t id) noexcept override { inner_.close(id); }

private:
    Notifications& inner_;
};

// The Code and Requirement objects that come out of these calls are handed back in by reference to
// copySigningInformation() and checkValidity(), so the caller keeps them alive for the length of
// those calls.
class GuardedCodeSigning final : public caller::CodeSigning {
public:
    explicit GuardedCodeSigning(caller::CodeSigning& inner) : inner_(inner) {}
    OSStatus copySelf(std::unique_ptr<caller::Code>& code) noexcept override {
        return inner_.copySelf(code);
    }
    OSStatus copySigningInformation(const caller::Code& code,
                                    caller::SigningInformation& info) noexcept override {
        return inner_.copySigningInformation(code, info);
    }
    OSStatus copyGuestWithPid(pid_t pid, std::unique_ptr<caller::Code>& code) noexcept override {
        return inner_.copyGuestWithPid(pid, code);
    }
    OSStatus
    createRequirement(const caller::RequirementTerms& terms,
                      std::unique_ptr<caller::Requirement>& requirement) noexcept override {
        return inner_.createRequirement(terms, requirement);
    }
    OSStatus checkValidity(const caller::Code& code,
                           const caller::Requirement& requirement) noexcept override {
        return inner_.checkValidity(code, requirement);
    }

private:
    caller::CodeSigning& inner_;
};

// Members in the order main() made them before, destroyed in reverse.
struct LinuxPlatform final : PlatformPorts {
    // The ports start as null pointers and are filled in the body, once all backends and wrappers
    // exist. The addresses must stand in the order of the fields of PlatformPorts: keychain, lock,
    // keys, notifications, code signing.
    LinuxPlatform(std::string_view anchor, OpenRunning openRunning, void* context)
        : PlatformPorts{}, approvalKeyLock(keychain.connection(), HALVO_SERVICE_ROOT),
          keys(keyService), codeSigning(anchor, [openRunning, context](pid_t pid) {
              // Turns the C function and its context into one callable. Only the pointer is
              // captured, so what context points to must stay valid for as long as codeSigning may
              // call this.
              return openRunning(context, pid);
          }) {
        *static_cast<PlatformPorts*>(this) = {&guardedKeychain, &guardedLock, &guardedKeys,
                                              &guardedNotifications, &guardedCodeSigning};
    }

    // Must come before approvalKeyLock, whose initializer calls keychain.connection(). In the
    // other direction the lock is destroyed while the keychain still exists.
    secret_service::SecretServiceKeychain keychain;
    secret_service::NameLock approvalKeyLock;
    // Must come before keys, which keeps a reference to it and would otherwise be destroyed after
    // the client it uses.
    key_service::KeyServiceClient keyService;
    key_service::KeyServiceKeys keys;
    notifications::DesktopNotifications notifications;
    caller::codesign::OpenSslCodeSigning codeSigning;

    // The wrappers come after all the backends because each keeps a reference to one of them. They
    // are therefore the first to be destroyed.
    GuardedKeychain guardedKeychain{keychain};
    GuardedLock guardedLock{approvalKeyLock};
    GuardedKeys guardedKeys{keys};
    GuardedNotifications guardedNotifications{notifications};
    GuardedCodeSigning guardedCodeSigning{codeSigning};
};

} // namespace
} // namespace halvo::keychain::module

using halvo::keychain::module::LinuxPlatform;
using halvo::keychain::module::OpenRunning;
using halvo::keychain::module::PlatformPorts;

extern "C" {

// C linkage keeps the name unmangled and default visibility keeps it exported, so the loader's
// dlsym() finds it under the string in HALVO_KEYCHAIN_PLATFORM_MAKE.
__attribute__((visibility("default"))) PlatformPorts*
halvo_keychain_platform_make_1(const char* anchor, std::size_t anchorSize, OpenRunning openRunning,
                               void* context) noexcept {
    // When memory runs out, the nothrow form gives null without running the constructor, and the
    // loader passes that null on. An exception from the constructor itself ends the process at
    // this function's noexcept. The anchor is taken by its length, so it needs no terminating NUL.
    auto* platform = new (std::nothrow)
        LinuxPlatform(std::string_view(anchor, anchorSize), openRunning, context);
    return platform;
}

__attribute__((visibility("default"))) void
halvo_keychain_platform_free_1(PlatformPorts* ports) noexcept {
    // PlatformPorts has no virtual destructor, so the delete must go through the full type for the
    // members to be destroyed. The cast holds only for a pointer that the make function returned;
    // null is accepted and does nothing.
    delete static_cast<LinuxPlatform*>(ports);
}
}
