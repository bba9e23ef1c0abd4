/*
 * Brings up a chosen Secret Service provider (GNOME Keyring, KeePassXC or KWallet) on a test
 * session's bus, with a known password and, if asked, a ready collection. The constructor writes
 * the provider's configuration, starts it and waits until the collection is usable. After that,
 * tests lock it and read it back through the provider's own tools, which shows what was stored
 * independently of the program under test. D-Bus calls are made by running gdbus inside the
 * session, and state changes are awaited by polling.
 */
#include "support/secret_providers.h"

#include <fstream>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the creation of the database or wallet, its unlocking and the later reads with
// keepassxc-cli, so these have to agree on it.
const std::string kPassword = "halvo-test-password";
// The exposed group of the KeePassXC database: a fixed UUID, in the file's
// base64 and in the braces its custom data names it by.
constexpr const char* kGroupUuid = "SGFsdm9CcmVubgAAAAAAAQ==";
// Must name the same group as kGroupUuid; databaseXml writes both, and a mismatch would leave no
// group exposed.
constexpr const char* kGroupBraced = "{48616c76-6f42-7265-6e6e-000000000001}";
constexpr const char* kDatabase = "test"; // also the collection's name
// Also written out literally as the default wallet in the kwalletrc that startKWallet creates;
// change both together.
constexpr const char* kWallet = "kdewallet";
// How long a provider may take to come up; it takes about a second.
constexpr auto kStartBound = 20s;

// Thrown during construction, this means ~ProviderSession does not run; the members already built,
// session_ among them, are still destroyed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("secret provider: " + what);
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) fail("cannot write " + path.string());
}

// Looks at each input character once, so the ampersands it writes itself are not escaped again.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Escapes both parts here, so callers pass raw text.
std::string field(const std::string& key, const std::string& value) {
    return "<String><Key>" + xmlEscape(key) + "</Key><Value>" + xmlEscape(value) +
           "</Value></String>";
}

// A database in KeePass's XML form, for keepassxc-cli import: its root group
// exposed as the Secret Service's collection, with the seed as an entry
// carrying the attributes a generic item has.
std::string databaseXml(const std::optional<ProviderOptions::Seed>& seed) {
    std::string entry;
    // Without a seed the group is still written and exposed, giving an empty collection rather
    // than none.
    if (seed)
        entry = "<Entry><UUID>SGFsdm9CcmVubgAAAAAAAg==</UUID>" + field("Title", seed->label) +
                field("Password", seed->secret) + field("service", seed->service) +
                field("account", seed->account) +
                field("xdg:schema", "org.freedesktop.Secret.Generic") + "</Entry>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<KeePassFile><Meta><Generator>KeePassXC</Generator>"
                       "<RecycleBinEnabled>False</RecycleBinEnabled><CustomData><Item>"
                       "<Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>") +
           kGroupBraced + "</Value></Item></CustomData></Meta><Root><Group><UUID>" + kGroupUuid +
           "</UUID><Name>Root</Name>" + entry + "</Group></Root></KeePassFile>\n";
}

// Writes bytes in GVariant's text form, which gdbus parses: 0x0a and 0xff become [byte 0x0a, byte
// 0xff].
std::string byteArray(const unsigned char* bytes, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < size; ++i)
        out += std::string(i ? ", " : "") + "byte 0x" + hex[bytes[i] >> 4] + hex[bytes[i] & 15];
    return out + "]";
}

// Only builds the command line. It has to be run through session_, because --session makes gdbus
// use the bus its environment names. Arguments are in GVariant text form.
std::vector<std::string> call(const std::string& destination, const std::string& path,
                              const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", destination,
                                     "--object-path", path,   "--method",  method};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool installed(const char* path) {
    return ::access(path, X_OK) == 0;
}

} // namespace

std::string ProviderName(Provider provider) {
    switch (provider) {
    case Provider::GnomeKeyring:
        return "GnomeKeyring";
    case Provider::KeePassXC:
        return "KeePassXC";
    case Provider::KWallet:
        return "KWallet";
    }
    return "?";
}

// Returns nothing when the provider can be used, otherwise a sentence naming the first thing found
// missing. KeePassXC and KWallet need two programs: one serves the bus, the other is the
// command-line tool used to read entries back.
std::optional<std::string> ProviderUnavailable(Provider provider) {
    auto missing = [](const char* program, const char* package) -> std::optional<std::string> {
        if (installed(program)) return std::nullopt;
        return std::string(program) + " is not installed (Debian package " + package +
               "; scripts/setup installs it)";
    };
    switch (provider) {
    case Provider::GnomeKeyring:
        return missing("/usr/bin/gnome-keyring-daemon", "gnome-keyring");
    case Provider::KeePassXC:
        if (auto why = missing("/usr/bin/keepassxc", "keepassxc")) return why;
        return missing("/usr/bin/keepassxc-cli", "keepassxc");
    case Provider::KWallet:
        if (auto why = missing("/usr/bin/kwalletd5", "libkf5wallet-bin")) return why;
        if (auto why = missing("/usr/bin/kwallet-query", "libkf5wallet-bin")) return why;
        // Without them kwalletd5 answers every client "createDLGroup failed".
        if (!fs::exists("/usr/lib/x86_64-linux-gnu/qca-qt5/crypto/libqca-ossl.so") &&
            !fs::exists("/usr/lib/aarch64-linux-gnu/qca-qt5/crypto/libqca-ossl.so"))
            return std::string("the QCA plugins are not installed (Debian package "
                               "libqca-qt5-2-plugins; scripts/setup installs it)");
        return std::nullopt;
    }
    return "unknown provider";
}

// GNOME Keyring needs no more than the session's own keyring, so that case returns early and
// leaves files_ unset. Of the options, seed and confirmAccess take effect only with KeePassXC;
// collection applies to the three providers.
ProviderSession::ProviderSession(Provider provider, const std::string& display,
                                 ProviderOptions options)
    : provider_(provider) {
    if (provider == Provider::GnomeKeyring) {
        session_ = std::make_unique<KeyringSession>();
        if (!options.collection) session_->deleteLoginCollection();
        return;
    }
    // The session is made without its own keyring, because only one process at a time can own
    // org.freedesktop.secrets on a bus.
    KeyringOptions keyring{.keyring = false};
    keyring.environment = {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}};
    session_ = std::make_unique<KeyringSession>(keyring);
    // keepassxc puts its lock file and socket in TMPDIR, and a killed one leaves them.
    files_ = session_->directory() / "provider";
    fs::create_directories(files_ / "tmp");
    if (provider == Provider::KeePassXC)
        startKeePassXC(options);
    else
        startKWallet(options);
}

// The body runs before the members are destroyed, so the session and kwalletd5 can still be
// reached here.
ProviderSession::~ProviderSession() {
    if (provider_ == Provider::KWallet && session_) {
        // Written out before the stop, so that nothing is left half-saved.
        session_->run(
            call("org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet.closeAllWallets", {}));
    }
}

// The condition is tested before the clock, so one that already holds returns at once. A slow
// check is not interrupted and can stretch the wait past the bound. The text in what states the
// failure: "KWallet: the wallet did not open within 20000 ms".
void ProviderSession::waitUntil(const std::string& what, std::chrono::milliseconds bound,
                                const std::function<bool()>& done) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            fail(ProviderName(provider_) + ": " + what + " within " +
                 std::to_string(bound.count()) + " ms");
        std::this_thread::sleep_for(25ms);
    }
}

// Saving after every change matters to the readers below: keepassxc-cli opens the database file
// itself and would not see an entry held only in the running program's memory.
void ProviderSession::startKeePassXC(const ProviderOptions& options) {
    // keepassxc rewrites its configuration files; these are its own, fresh each run.
    writeFile(files_ / "keepassxc.ini",
              std::string("[General]\nSingleInstance=false\nRememberLastDatabases=false\n"
                          "UpdateCheckMessageShown=true\nAutoSaveAfterEveryChange=true\n[GUI]"
                          "\nCheckForUpdates=false\n"
                          "ShowTrayIcon=false\n[FdoSecrets]\nEnabled=true\nShowNotification=false\n"
                          "ConfirmAccessItem=") +
                  (options.confirmAccess ? "true" : "false") + "\nConfirmDeleteItem=false\n");
    writeFile(files_ / "keepassxc-local.ini", "");
    std::vector<std::string> argv = {"keepassxc", "--config", (files_ / "keepassxc.ini").string(),
                                     "--localconfig", (files_ / "keepassxc-local.ini").string()};
    // With no collection wanted, the program runs without any database, and there is nothing to
    // wait for.
    if (!options.collection) {
        session_->startService(argv);
        return;
    }
    writeFile(files_ / "database.xml", databaseXml(options.seed));
    // The password is sent twice, for the prompt and its repetition. The -t value is the target
    // decryption time in milliseconds; keeping it low makes this step and each later opening
    // quick.
    ProcessResult made = session_->run({"keepassxc-cli", "import", "-q", "-p", "-t", "100",
                                        (files_ / "database.xml").string(), database().string()},
                                       kPassword + "\n" + kPassword + "\n");
    if (made.status != 0) fail("keepassxc-cli import: " + made.err);
    argv.insert(argv.end(), {"--pw-stdin", database().string()});
    session_->startService(argv, kPassword + "\n");
    // A call before the database is open races --pw-stdin with an unlock dialog.
    waitUntil("the database did not open", kStartBound, [&] {
        // Until the collection is on the bus gdbus exits with an error, which counts as not yet.
        // Only a successful reply containing false, meaning unlocked, ends the wait.
        ProcessResult r =
            session_->run(call("org.freedesktop.secrets",
                               std::string("/org/freedesktop/secrets/collection/") + kDatabase,
                               "org.freedesktop.DBus.Properties.Get",
                               {"org.freedesktop.Secret.Collection", "Locked"}));
        return r.status == 0 && r.out.find("false") != std::string::npos;
    });
}

// Where the import writes and keepassxc-cli reads, so meaningful for KeePassXC only.
fs::path ProviderSession::database() const {
    return files_ / (std::string(kDatabase) + ".kdbx");
}

void ProviderSession::startKWallet(const ProviderOptions& options) {
    // Written before the first start, so that kwalletd5 finds these settings when it comes up.
    writeFile(session_->home() / ".config/kwalletrc",
              "[Wallet]\nEnabled=true\nFirst Use=false\nDefault Wallet=kdewallet\n"
              "Close When Idle=false\nLaunch Manager=false\n");
    if (!options.collection) {
        session_->startService({"kwalletd5"});
        return;
    }
    // The salt must be on disk before openWallet, which reads it from there. It is made once: the
    // wallet is created with a key derived from it, and a new salt would give a different key at
    // the second opening.
    unsigned char salt[56];
    if (RAND_bytes(salt, sizeof salt) != 1) fail("no random bytes for the wallet's salt");
    // The explicit length keeps zero bytes in the salt, at which a plain C string would end.
    writeFile(session_->home() / ".local/share/kwalletd" / (std::string(kWallet) + ".salt"),
              std::string(reinterpret_cast<const char*>(salt), sizeof salt));
    // The wallet is made by the first pamOpen; the Secret Service lists only
    // the wallets that existed when kwalletd5 started, so it starts again.
    session_->startService({"kwalletd5"});
    openWallet();
    // Closing the wallet first gets it written out before the service is stopped, so the restarted
    // kwalletd5 finds it on disk.
    session_->run(
        call("org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet.closeAllWallets", {}));
    session_->stopService();
    session_->startService({"kwalletd5"});
    // With a password of its own, a wallet that is not opened so asks for it
    // in a dialog; opened, it is still locked to the Secret Service until a
    // client unlocks it there.
    openWallet();
    lockOrUnlock("Unlock", std::string("/org/freedesktop/secrets/collection/") + kWallet, false);
}

// Derives the key from the password and the stored salt and passes that to pamOpen in place of the
// password. startKWallet calls this twice, first to create the wallet and then to open it, so the
// derivation must give the same bytes both times: changing salt, rounds or digest between the
// calls would break the second.
void ProviderSession::openWallet() const {
    std::string salt =
        ReadFile(session_->home() / ".local/share/kwalletd" / (std::string(kWallet) + ".salt"));
    unsigned char hash[56];
    if (PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), 50000, EVP_sha512(), sizeof hash,
                          hash) != 1)
        fail("PBKDF2 failed");
    // Built once and repeated unchanged by the wait below, which takes gdbus's exit status 0 as
    // success.
    std::vector<std::string> open =
        call("org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet.pamOpen",
             {kWallet, byteArray(hash, sizeof hash), "0"});
    // kwalletd5 owns its own name a moment after the Secret Service's.
    waitUntil("the wallet did not open", kStartBound,
              [&] { return session_->run(open).status == 0; });
}

// For KeePassXC and KWallet this returns only when the default collection reports itself locked.
void ProviderSession::lock() {
    if (provider_ == Provider::GnomeKeyring) return session_->lockDefaultCollection();
    lockOrUnlock("Lock", "/org/freedesktop/secrets/aliases/default", true);
}

// KeePassXC locks, and KWallet unlocks a wallet already open, through a prompt
// that asks nobody; the fixture completes it, as the person's desktop would.
void ProviderSession::lockOrUnlock(const std::string& method, const std::string& collection,
                                   bool locked) const {
    // The method takes an array of object paths; this passes an array of one.
    ProcessResult r = session_->run(call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service." + method,
                                         {"[objectpath '" + collection + "']"}));
    if (r.status != 0) fail(method + ": " + r.err);
    // The reply names a prompt object if one is needed and the path "/" if not, so the search
    // finds nothing in the latter case.
    auto at = r.out.find("/org/freedesktop/secrets/prompt/");
    if (at != std::string::npos) {
        // Cuts at the closing quote: from '/org/freedesktop/secrets/prompt/p1' the path without
        // its quotes remains.
        std::string prompt = r.out.substr(at, r.out.find('\'', at) - at);
        // The empty string is the window identifier, meaning the prompt has no parent window.
        ProcessResult done = session_->run(call("org.freedesktop.secrets", prompt,
                                                "org.freedesktop.Secret.Prompt.Prompt", {"''"}));
        if (done.status != 0) fail("the prompt of " + method + ": " + done.err);
    }
    // Prompt returns before its outcome is known, which arrives later as a signal. Polling the
    // property covers that as well as the case without a prompt.
    waitUntil("the collection's Locked did not change", kStartBound, [&] {
        ProcessResult state = session_->run(call("org.freedesktop.secrets", collection,
                                                 "org.freedesktop.DBus.Properties.Get",
                                                 {"org.freedesktop.Secret.Collection", "Locked"}));
        return state.status == 0 && state.out.find(locked ? "true" : "false") != std::string::npos;
    });
}

// GNOME Keyring is searched by service and account, the other two by label, so callers supply all
// three. A failed tool gives no value, which is distinct from an empty secret.
std::optional<std::string> ProviderSession::readWithOwnTool(const std::string& service,
                                                            const std::string& account,
                                                            const std::string& label) const {
    ProcessResult r;
    switch (provider_) {
    case Provider::GnomeKeyring:
        r = secretTool({"lookup", "service", service, "account", account});
        if (r.status != 0) return std::nullopt;
        return r.out;
    case Provider::KeePassXC:
        // Here -s shows the protected value in clear, and -q keeps the password prompt out of the
        // output.
        r = session_->run(
            {"keepassxc-cli", "show", "-q", "-s", "-a", "Password", database().string(), label},
            kPassword + "\n");
        break;
    case Provider::KWallet:
        r = session_->run({"kwallet-query", "-r", label, "-f", "Secret Service", kWallet});
        break;
    }
    if (r.status != 0) return std::nullopt;
    // Removes just the one line end the tool adds: a secret that itself ends in a newline is
    // printed with two and keeps its own.
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
}

// Runs secret-tool up to three times, but repeats only for the passing failures recognised below;
// any other result, good or bad, is returned at once. After the third attempt the last result is
// returned as it is.
ProcessResult ProviderSession::secretTool(const std::vector<std::string>& arguments,
                                          const std::string& input) const {
    std::vector<std::string> argv = {"secret-tool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = session_->run(argv, input);
        // Each run negotiates a session with a fresh key pair, so a repeat can succeed where this
        // key was refused.
        bool refusedKey = r.err.find("Client public key size is invalid") != std::string::npos;
        // kwalletd5 now and then reads back nothing just after a write, and
        // just after it started now and then loses the first session it opened.
        bool readNothing =
            provider_ == Provider::KWallet && arguments[0] == "lookup" && r.out.empty();
        // A lookup of an item that really is absent from KWallet looks the same as an empty read,
        // so it costs three runs before the empty result is returned.
        bool lostSession =
            provider_ == Provider::KWallet && r.err.find("Can't find session") != std::string::npos;
        if (!refusedKey && !readNothing && !lostSession) break;
    }
    return r;
}

bool ProviderSession::listedByOwnTool(const std::string& label) const {
    ProcessResult r;
    switch (provider_) {
    case Provider::GnomeKeyring:
        r = session_->run({"secret-tool", "search", "--all", "label", label});
        break;
    case Provider::KeePassXC:
        r = session_->run({"keepassxc-cli", "ls", "-q", database().string()}, kPassword + "\n");
        break;
    case Provider::KWallet:
        r = session_->run({"kwallet-query", "-l", "-f", "Secret Service", kWallet});
        break;
    }
    // The added newlines make this a whole-line match: "mail" is not found in a line "mail2", and
    // the first line of output can match too.
    return r.status == 0 && ("\n" + r.out).find("\n" + label + "\n") != std::string::npos;
}

// A regular expression for the titles of the provider's windows, with alternatives separated by
// bars. Check for an empty result before using it: an empty expression would match any title.
std::string ProviderSession::dialogPattern() const {
    switch (provider_) {
    case Provider::GnomeKeyring:
        return {};
    case Provider::KeePassXC:
        return "Access Request|Unlock Database|Database Wizard";
    case Provider::KWallet:
        return "Wallet";
    }
    return {};
}

} // namespace halvo::test
