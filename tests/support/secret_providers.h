// The Secret Services people run, each started in a keyring session of its
// own (a private session bus, a throwaway HOME): GNOME Keyring, KeePassXC
// (its Secret Service switched on in a throwaway configuration, over a
// database made with keepassxc-cli) and KWallet (kwalletd5, its wallet made
// without a dialog through pamOpen). KeePassXC and KWallet show their dialogs
// on the virtual screen they are given, so a test can tell whether any came up.
#pragma once

#include "support/keyring_session.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvo::test {

enum class Provider { GnomeKeyring, KeePassXC, KWallet };

std::string ProviderName(Provider provider);

struct ProviderOptions {
    // false: the provider runs without a collection (GNOME Keyring: its login
    // collection deleted; KeePassXC: no database open; KWallet: no wallet).
    bool collection = true;
    // KeePassXC asks the person to allow each new client that reads an item.
    bool confirmAccess = false;
    // An item the provider holds before it starts, written with its own tool
    // (keepassxc-cli; the others have none that sets attributes).
    struct Seed {
        std::string service, account, label, secret;
    };
    std::optional<Seed> seed{};
};

// Why the provider cannot run on this machine (a program missing), or nothing.
std::optional<std::string> ProviderUnavailable(Provider provider);

class ProviderSession {
public:
    // Throws when the provider does not come up within its bound.
    ProviderSession(Provider provider, const std::string& display, ProviderOptions options = {});
    ~ProviderSession();
    ProviderSession(const ProviderSession&) = delete;
    ProviderSession& operator=(const ProviderSession&) = delete;

    const KeyringSession& session() const { return *session_; }
    Provider provider() const { return provider_; }

    // Locks the default collection as the provider's own lock does.
    void lock();
    // The secret of an item as the provider's own tool reads it (keepassxc-cli
    // by title, kwallet-query by label, secret-tool for GNOME Keyring); none
    // when the tool finds no such item.
    std::optional<std::string> readWithOwnTool(const std::string& service,
                                               const std::string& account,
                                               const std::string& label) const;
    // secret-tool with these arguments in the session. kwalletd5 refuses a
    // session key that libsecret writes one byte short (about one in 128,
    // "Client public key size is invalid"), now and then reads back nothing
    // just after a write, and just after it started now and then loses the
    // session it opened ("Can't find session"); such a run is made again.
    ProcessResult secretTool(const std::vector<std::string>& arguments,
                             const std::string& input = {}) const;
    // Whether the provider's own tool lists an item of that label.
    bool listedByOwnTool(const std::string& label) const;
    // The window names of the dialogs the provider shows, as an xdotool
    // pattern; empty for a provider that shows none (GNOME Keyring's prompter
    // is never started on the session's bus).
    std::string dialogPattern() const;

private:
    void startKeePassXC(const ProviderOptions& options);
    void startKWallet(const ProviderOptions& options);
    void openWallet() const;
    void lockOrUnlock(const std::string& method, const std::string& collection, bool locked) const;
    std::filesystem::path database() const;
    void waitUntil(const std::string& what, std::chrono::milliseconds bound,
                   const std::function<bool()>& done) const;

    Provider provider_;
    std::unique_ptr<KeyringSession> session_;
    std::filesystem::path files_;
};

} // namespace halvo::test
