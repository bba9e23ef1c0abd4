// The signed host application for end-to-end tests of the broker: a bundle
// <tmp>/Halvo Brenn.app whose main executable "Halvo Brenn" (the test host)
// and the broker beside it are signed by the test team, under the throwaway
// anchor the test copy of the broker was built to trust. run() has the host
// start the broker with a request on its standard input.
#pragma once

#include "support/process.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo::test {

// The throwaway identities the build made for the tests.
enum class Signer {
    Team,          // the broker's team, under the anchor
    OtherTeam,     // another team under the same anchor
    NoTeam,        // under the anchor, without a team (no subject OU)
    TwoTeams,      // under the anchor, the broker's team and another as two subject OUs
    EmailLeaf,     // the broker's team, but a certificate for mail, not code
    ForeignRoot,   // the broker's team name under an anchor the broker does not trust
    CaLeaf,        // the broker's team, code signing, but a CA certificate
    NoDigitalSign, // the broker's team, code signing, but its key only enciphers keys
    NoKeyUsage,    // the broker's team, code signing, its key usage unrestricted
};

// The signing identifiers of the build: the host application's (ServiceRoot)
// and the broker's.
std::string HostIdentifier();
std::string BrokerIdentifier();

// The record that names identifier at the end of a signed part.
std::string IdentifierRecord(const std::string& identifier);

struct SignOptions {
    // The identifier record put after the program, in place of any it has;
    // none: the bytes before any signature are signed as they are.
    std::optional<std::string> identifier = HostIdentifier();
    std::string digest = "sha256";
    bool signedAttributes = true;
};

// Signs the file in place, replacing any signature it has: SignAs in the
// test's own process, SignWithScript through scripts/sign.
void SignAs(const std::filesystem::path& file, Signer signer, const SignOptions& options = {});
void SignWithScript(const std::filesystem::path& file, Signer signer,
                    const std::string& identifier = HostIdentifier());

// The key service built to trust the throwaway anchor, signed by the test
// team as the tools are signed; one copy per test program, in a directory
// that anyone may enter, removed at exit.
const std::filesystem::path& SignedTestKeyService();

struct HostResult {
    std::string out;           // the broker's standard output
    std::string err;           // the broker's standard error
    int status = -1;           // its exit status, or 128 + signal number
    std::size_t inputRead = 0; // bytes it took from its standard input
};

// A process between the host and the broker.
struct Between {
    std::filesystem::path program; // a copy of relay(), or relay() itself
    bool hide = false;             // removes its own file so its path cannot be read
    bool trace = false;            // starts the next process under its ptrace
};

struct HostRun {
    std::string request;
    // Added to the environment, over the defaults: PATH, HOME (a directory
    // of the fixture) and the sanitizer options of the test's own environment.
    std::map<std::string, std::string> env;
    std::vector<std::string> brokerArguments;
    std::filesystem::path host;         // default: the bundle's main executable
    std::filesystem::path broker;       // default: the bundle's broker
    std::vector<Between> between;       // host first
    bool closedOutput = false;          // the broker's standard output has no reader
    std::vector<int> closedDescriptors; // closed when the broker starts
};

// The host's command line and environment for a run.
struct HostCommand {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
};

// The result of a run from what the host process gave: the host's report
// line is taken off its standard error.
HostResult HostResultFrom(const ProcessResult& host);

class SignedHost {
public:
    SignedHost();

    HostResult run(const std::string& request,
                   const std::map<std::string, std::string>& env = {}) const;
    HostResult run(const HostRun& options) const;
    // passStdin: the broker reads the host's own standard input.
    HostCommand command(const HostRun& options, bool passStdin = false) const;

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    const std::filesystem::path& host() const { return host_; }
    const std::filesystem::path& broker() const { return broker_; }

    // Builds a bundle at <path> (ending in ".app") whose Info.plist, XML or
    // binary, names executableName; the main executable is a copy of the test
    // host signed as the host, and a copy of the test broker signed as the
    // broker lies beside it. Returns the host's path.
    static std::filesystem::path makeBundle(const std::filesystem::path& path,
                                            const std::string& executableName = "Halvo Brenn",
                                            bool binaryInfoPlist = false);
    static void writeInfoPlist(const std::filesystem::path& bundle,
                               const std::string& executableName, bool binary);

    static std::filesystem::path testAnchor(); // the throwaway anchor (PEM)
    static std::filesystem::path testBroker(); // the broker built to trust it
    static std::filesystem::path testHost();   // the host program, unsigned
    static std::filesystem::path relay();

private:
    TempDir dir_;
    std::filesystem::path home_, bundle_, host_, broker_;
};

} // namespace halvo::test
