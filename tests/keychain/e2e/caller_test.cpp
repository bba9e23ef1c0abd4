// Who the built broker serves: the signed host application of the bundle it
// lies in, up to four processes up, and no one else.
#include "caller_replies.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using halvo::test::Between;
using halvo::test::HostIdentifier;
using halvo::test::HostResult;
using halvo::test::HostRun;
using halvo::test::IdentifierRecord;
using halvo::test::ReadFile;
using halvo::test::runProcess;
using halvo::test::SignAs;
using halvo::test::SignedHost;
using halvo::test::Signer;
using halvo::test::SignWithScript;

using halvo::test::ExpectDenied;
using halvo::test::ExpectServed;
using halvo::test::kDenied;
using halvo::test::kRequest;
using halvo::test::kServed;

void CopyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Sets the mode to exactly 0700, whatever the source had; Tamper later opens such a copy for
    // writing.
    fs::permissions(to, fs::perms::owner_all);
}

// Changes one byte of the signed part: the host's usage text.
void Tamper(const fs::path& file) {
    // Opening for both reading and writing keeps the contents; output mode alone would truncate
    // the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Reads through the stream buffer, which leaves the stream's state flags alone, so the seek
    // and the write below still work on the same open file.
    std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto at = bytes.find("usage: test_host");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    // Overwrites 'u' with 'U', so the length and the offsets of whatever follows stay as they were
    // and only the content no longer fits the signature.
    f.put('U');
}

// Gives a run with just the request set; tests then fill in the host, broker, environment or
// processes between that they care about.
HostRun Request(const std::string& request = kRequest) {
    HostRun run;
    run.request = request;
    return run;
}

TEST(CallerCheck, TheHostIsServed) {
    SignedHost host;
    HostResult r = host.run(kRequest);
    ExpectServed(r);
    // The counterpart of the zero that ExpectDenied demands: a served caller's request is read to
    // its last byte.
    EXPECT_EQ(r.inputRead, kRequest.size());
}

TEST(CallerCheck, TheSigningScriptSignsAndSignsAgain) {
    SignedHost host;
    // The first two signings each get one thing wrong, the team and then the identifier, and each
    // is enough for a refusal. The third has to succeed on top of both.
    SignWithScript(host.host(), Signer::OtherTeam);
    ExpectDenied(host.run(kRequest));
    SignWithScript(host.host(), Signer::Team, CALENDAR_BUNDLE_IDENTIFIER);
    ExpectDenied(host.run(kRequest));
    SignWithScript(host.host(), Signer::Team);
    // The broker is signed again under its own identifier, so the run below rests on the script's
    // signatures for both files.
    SignWithScript(host.broker(), Signer::Team, KEYCHAIN_BUNDLE_IDENTIFIER);
    ExpectServed(host.run(kRequest));

    // Each signing replaced the record before it: the program, one record, the signature.
    std::string program = ReadFile(SignedHost::testHost());
    std::string record = IdentifierRecord(HostIdentifier());
    std::string bytes = ReadFile(host.host());
    // Both checks go by offset: the program fills the file from 0, and the record must begin
    // exactly at program.size(), so anything left between them would fail the second comparison.
    EXPECT_EQ(bytes.substr(0, program.size()), program);
    EXPECT_EQ(bytes.substr(program.size(), record.size()), record);
}

TEST(CallerCheck, TheSigningScriptTakesOnlyAReverseDnsIdentifier) {
    SignedHost host;
    // Kept to show that a rejected identifier leaves the file byte for byte as it was, so the
    // check has to come before any writing.
    const std::string before = ReadFile(host.host());
    for (const std::string& identifier :
         {std::string(), std::string("org example"), std::string("org/example"),
          std::string("org_example"), std::string("org.ex\xc3\xa4mple"), std::string(256, 'a'),
          std::string("org.example\n")}) {
        EXPECT_THROW(SignWithScript(host.host(), Signer::Team, identifier), std::runtime_error)
            << identifier;
        EXPECT_EQ(ReadFile(host.host()), before) << identifier;
    }
    // 255 characters is the longest identifier taken, one fewer than the rejected 256. Signing
    // works, but the name is not the host's, so the broker still refuses.
    SignWithScript(host.host(), Signer::Team, std::string(255, 'a'));
    ExpectDenied(host.run(kRequest));
}

TEST(CallerCheck, AnyoneElseIsRefusedBeforeReading) {
    SignedHost host;
    std::string broker = host.broker().string();
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};

    // Here the test process itself is the caller. The result is a ProcessResult, not the
    // HostResult that ExpectDenied takes, so output and status are compared by hand.
    auto direct = runProcess({broker}, env, kRequest);
    EXPECT_EQ(direct.out, kDenied);
    EXPECT_EQ(direct.status, 3);
    // The broker's path becomes $0 of the inline script. The trailing exit keeps the shell alive
    // as the parent; with a single command some shells would replace themselves with the broker.
    auto script = runProcess({"/bin/sh", "-c", "\"$0\"; exit $?", broker}, env, kRequest);
    EXPECT_EQ(script.out, kDenied);
    EXPECT_EQ(script.status, 3);

    // The same host program, but not the bundle's main executable.
    HostRun other = Request(std::string(200000, ' '));
    // Signed or not, a program at this path is not the one the bundle names. ExpectDenied also
    // demands that none of the 200000 bytes was read.
    other.host = SignedHost::testHost();
    ExpectDenied(host.run(other), "host program outside the bundle");
}

TEST(CallerCheck, TheHostMayBeUpToFourProcessesUp) {
    SignedHost host;
    for (int between = 0; between <= 4; ++between) {
        HostRun run = Request();
        // With n relays between, the host is n + 1 processes up: 3 relays put it fourth and it is
        // served, 4 put it fifth and it is refused.
        run.between.assign(static_cast<std::size_t>(between), Between{SignedHost::relay()});
        HostResult r = host.run(run);
        if (between <= 3)
            ExpectServed(r, std::to_string(between) + " between");
        else
            ExpectDenied(r, std::to_string(between) + " between");
    }
}

// OpenSSL's configuration can load code into a process; whoever starts the
// broker chooses its environment, so the broker never reads one.
TEST(CallerCheck, AnOpenSslConfigurationInTheEnvironmentIsNotRead) {
    SignedHost host;
    fs::path conf = host.root() / "openssl.cnf";
    // The module named here is not created by this test, so loading it would fail, and
    // config_diagnostics = 1 keeps OpenSSL from suppressing such an error. A broker that read the
    // file could hardly give the plain reply with an empty standard error.
    std::ofstream(conf) << "config_diagnostics = 1\nopenssl_conf = init\n"
                           "[init]\nproviders = providers\n"
                           "[providers]\nforeign = foreign\n"
                           "[foreign]\nmodule = "
                        << (host.root() / "foreign-provider.so").string() << "\nactivate = 1\n";
    HostRun run = Request();
    run.env = {{"OPENSSL_CONF", conf.string()}, {"OPENSSL_MODULES", host.root().string()}};
    ExpectServed(host.run(run));
}

TEST(CallerCheck, AnAncestorWhosePathCannotBeReadIsPassedOver) {
    SignedHost host;
    fs::path hidden = host.root() / "relay-hidden";
    CopyExecutable(SignedHost::relay(), hidden);
    HostRun run = Request();
    // Two processes between put the host three up, inside the limit of four. The search has to
    // carry on past the hidden relay to reach it.
    run.between = {Between{SignedHost::relay()}, Between{hidden, true}};
    ExpectServed(host.run(run));
}

TEST(CallerCheck, CommandNamesWithSpacesAndParentheses) {
    SignedHost host;
    // Read up to the first ')', this name would give the parent id 1.
    fs::path odd = host.root() / "a) S 1 (b c";
    CopyExecutable(SignedHost::relay(), odd);
    HostRun run = Request();
    // The kernel's stat line holds the name in parentheses before state and parent id, here "(a) S
    // 1 (b c) S ...", so only the last ')' ends the name. Its 11 characters fit the kernel's limit
    // of 15 and are not cut. Two in a row mean the parent id must be read correctly twice.
    run.between = {Between{odd}, Between{odd}};
    ExpectServed(host.run(run));
}

TEST(CallerCheck, AHostThatIsNotValidlySignedByTheTeamIsRefused) {
    // Each row carries the one change that spoils a host which would otherwise be served; the name
    // labels a failure.
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } rows[] = {
        {"another team", [](const fs::path& h) { SignAs(h, Signer::OtherTeam); }},
        {"no team", [](const fs::path& h) { SignAs(h, Signer::NoTeam); }},
        {"a mail certificate", [](const fs::path& h) { SignAs(h, Signer::EmailLeaf); }},
        {"an untrusted anchor", [](const fs::path& h) { SignAs(h, Signer::ForeignRoot); }},
        {"unsigned", [](const fs::path& h) { CopyExecutable(SignedHost::testHost(), h); }},
        {"bytes changed after signing", Tamper},
        {"a SHA-1 digest", [](const fs::path& h) { SignAs(h, Signer::Team, {.digest = "sha1"}); }},
        {"no signed attributes",
         [](const fs::path& h) { SignAs(h, Signer::Team, {.signedAttributes = false}); }},
        {"a CA certificate", [](const fs::path& h) { SignAs(h, Signer::CaLeaf); }},
        {"a key not for signatures", [](const fs::path& h) { SignAs(h, Signer::NoDigitalSign); }},
    };
    SignedHost host;
    for (const auto& row : rows) {
        // Starts each row from a fresh program signed by the right team, so nothing of the
        // previous row is left and the refusal can only come from this row's change. The signing
        // has to come before spoil, since Tamper needs a signature to break.
        CopyExecutable(SignedHost::testHost(), host.host());
        SignAs(host.host(), Signer::Team);
        row.spoil(host.host());
        ExpectDenied(host.run(kRequest), row.name);
    }
}

// An attacker's bundle whose Info.plist, which no signature covers, names a
// program the team signed that is not the host, with a byte copy of the
// signed broker beside it.
struct EvilBundle : testing::Test {
    // Members are initialized in the order they are declared: bundle uses host, and program uses
    // bundle, so this order must stay.
    SignedHost host;
    fs::path bundle = host.root() / "Evil.app";
    fs::path program = bundle / "Contents/MacOS/Calendar";
    HostRun run = Request();

    EvilBundle() {
        fs::create_directories(bundle / "Contents/MacOS");
        SignedHost::writeInfoPlist(bundle, "Calendar", false);
        fs::copy_file(host.broker(), bundle / "Contents/MacOS/halvo-keychain");
        // Caller and broker both lie in this bundle, and the property list names this program, so
        // location and name agree. Only the identifier in the program's signature is left to tell
        // it from the host.
        run.host = program;
        run.broker = bundle / "Contents/MacOS/halvo-keychain";
    }

    // The main executable: a copy of the test host the team signed with identifier.
    void sign(const std::optional<std::string>& identifier) {
        // Goes back to the unsigned program first, so that a row with std::nullopt does not
        // inherit the record signed for the row before.
        CopyExecutable(SignedHost::testHost(), program);
        SignAs(program, Signer::Team, {.identifier = identifier});
    }
};

TEST_F(EvilBundle, OnlyAProgramSignedAsTheHostIsServed) {
    // The last row is the control: the same bundle is served once the identifier is the host's,
    // which shows that the other refusals come from the identifier and not from the bundle's
    // layout.
    struct Row {
        const char* name;
        std::optional<std::string> identifier;
        bool served;
    } rows[] = {
        {"the calendar tool's identifier", CALENDAR_BUNDLE_IDENTIFIER, false},
        {"no identifier record", std::nullopt, false},
        {"another identifier", "com.example.evil", false},
        {"the broker's identifier", KEYCHAIN_BUNDLE_IDENTIFIER, false},
        {"the host application's identifier", HostIdentifier(), true},
    };
    for (const auto& row : rows) {
        sign(row.identifier);
        if (row.served)
            ExpectServed(host.run(run), row.name);
        else
            ExpectDenied(host.run(run), row.name);
    }
}

TEST(CallerCheck, ABrokerThatIsNotValidlySignedRefusesEveryone) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } rows[] = {
        {"unsigned", [](const fs::path& b) { CopyExecutable(SignedHost::testBroker(), b); }},
        {"no team", [](const fs::path& b) { SignAs(b, Signer::NoTeam); }},
        {"an untrusted anchor", [](const fs::path& b) { SignAs(b, Signer::ForeignRoot); }},
        {"signed by the team as the host", [](const fs::path& b) { SignAs(b, Signer::Team); }},
        {"built without an anchor",
         [](const fs::path& b) {
             CopyExecutable(KEYCHAIN_BIN, b);
             SignAs(b, Signer::Team);
         }},
    };
    SignedHost host;
    for (const auto& row : rows) {
        row.spoil(host.broker());
        ExpectDenied(host.run(kRequest), row.name);

        // The version is answered before the check.
        HostRun version = Request();
        version.brokerArguments = {"--version"};
        HostResult r = host.run(version);
        EXPECT_EQ(r.out, "{\"ok\":true,\"version\":\"1\",\"v\":1}\n") << row.name;
        EXPECT_EQ(r.status, 0) << row.name;
    }
}

TEST(CallerCheck, ABrokerOutsideTheBundleIsRefused) {
    SignedHost host;
    HostRun run = Request();
    // The host runs from its proper place and the broker's bytes are unchanged; only the directory
    // the broker lies in differs.
    run.broker = host.root() / "halvo-keychain";
    fs::copy_file(host.broker(), run.broker);
    ExpectDenied(host.run(run));
}

TEST(CallerCheck, TheInnermostBundleIsTheHost) {
    SignedHost host;
    // The inner bundle lies inside the outer one, so the path of its broker passes through two
    // .app directories and the nearer one has to win.
    fs::path inner = host.bundle() / "Contents/Frameworks/Helper.app";
    fs::path helper = SignedHost::makeBundle(inner, "Helper", true);
    HostRun run = Request();
    run.broker = inner / "Contents/MacOS/halvo-keychain";
    run.host = helper;
    ExpectServed(host.run(run), "started by the inner bundle's executable");
    // The broker stays the inner one and only the caller changes. This host is served by the outer
    // bundle's broker, yet it is not the main executable of the inner bundle.
    run.host = host.host();
    ExpectDenied(host.run(run), "started by the outer bundle's executable");
}

TEST(CallerCheck, HostAndBrokerBehindSymbolicLinks) {
    SignedHost host;
    // The whole bundle reached through a link.
    fs::path link = host.root() / "Link.app";
    fs::create_directory_symlink(host.bundle(), link);
    HostRun run = Request();
    // Both paths run through the link, while the kernel reports a running program by its resolved
    // path; comparing the paths as given would not match.
    run.host = link / "Contents/MacOS/Halvo Brenn";
    run.broker = link / "Contents/MacOS/halvo-keychain";
    ExpectServed(host.run(run), "bundle behind a link");

    // The bundle's main executable a link to a file elsewhere.
    fs::path elsewhere = host.root() / "elsewhere";
    fs::create_directory(elsewhere);
    // Moved, not copied, so the link put in its place leads to the very file that runs. The
    // process table then shows "elsewhere/host", and the broker has to follow the bundle's link to
    // find them equal.
    fs::rename(host.host(), elsewhere / "host");
    fs::create_symlink(elsewhere / "host", host.host());
    ExpectServed(host.run(kRequest), "main executable behind a link");
}

TEST(CallerCheck, HostileBundles) {
    SignedHost host;
    fs::path bundle = host.root() / "Hostile.app";
    SignedHost::makeBundle(bundle);
    fs::path outsideHost = host.root() / "Halvo Brenn";
    // The caller in these cases is a byte copy of the signed host, so its signature gives no
    // ground for refusal; what the hostile bundle says about its main executable has to.
    fs::copy_file(host.host(), outsideHost);
    HostRun run = Request();
    run.host = outsideHost;
    run.broker = bundle / "Contents/MacOS/halvo-keychain";
    fs::path plist = bundle / "Contents/Info.plist";
    fs::path main = bundle / "Contents/MacOS/Halvo Brenn";

    // A FIFO where the main executable belongs: nothing may wait on it.
    fs::remove(main);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // broker that simply opened it would hang the test.
    ASSERT_EQ(mkfifo(main.c_str(), 0600), 0);
    ExpectDenied(host.run(run), "FIFO as main executable");

    // A FIFO as the property list.
    fs::remove(plist);
    ASSERT_EQ(mkfifo(plist.c_str(), 0600), 0);
    ExpectDenied(host.run(run), "FIFO as Info.plist");
    // The FIFO has to go before the cases below write a property list, because opening it for
    // writing would wait for a reader.
    fs::remove(plist);

    // From Contents/MacOS, "../../../Halvo Brenn" climbs out of the bundle to exactly the signed
    // copy that is running, so a broker that merely joined the paths would find a match. The empty
    // name and "." lead to the directory itself.
    for (std::string name : {"../../../Halvo Brenn", "", "."}) {
        SignedHost::writeInfoPlist(bundle, name, false);
        ExpectDenied(host.run(run), "CFBundleExecutable '" + name + "'");
    }
    // The padding sits inside the string element, so the document is complete XML and only its
    // size, over 300000 bytes, is out of the ordinary. The temporary stream closes at the end of
    // the statement, so the file is fully written before the run.
    std::ofstream(plist) << "<plist><dict><key>CFBundleExecutable</key><string>Halvo Brenn"
                         << std::string(300000, ' ') << "</string></dict></plist>";
    ExpectDenied(host.run(run), "oversized Info.plist");
    // Opening the stream anew truncates the oversized list; the text then ends inside the open
    // string element.
    std::ofstream(plist) << "<plist><dict><key>CFBundleExecutable</key><string>";
    ExpectDenied(host.run(run), "truncated Info.plist");
}

TEST(CallerCheck, ABinaryInfoPlistIsRead) {
    SignedHost host;
    fs::path bundle = host.root() / "Binary.app";
    HostRun run = Request();
    // Host and broker both come from the new bundle, so being served depends on the broker finding
    // the executable's name in this property list.
    run.host = SignedHost::makeBundle(bundle, "Halvo Brenn", true);
    run.broker = bundle / "Contents/MacOS/halvo-keychain";
    ExpectServed(host.run(run));
}

// The running file is what counts: once the bundle's path names another
// file (even a signed copy of the host) or none, the host that runs is no
// longer the bundle's main executable. A file renamed over or removed shows
// as deleted in the process table; one mounted over the path does not, and
// only comparing the files tells it apart.
TEST(CallerCheck, AHostWhoseFileIsReplacedOrRemovedWhileItRunsIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting over the host's file needs root";
    struct Case {
        const char* name;
        std::function<void(const fs::path&, pid_t)> change;
    };
    // The returned function keeps its own copy of source, as it is called long after the argument
    // is gone. Renaming swaps the path in one step while the running process keeps its old file;
    // writing into a running program in place would fail with ETXTBSY.
    auto replaceWith = [](const fs::path& source) {
        return [source](const fs::path& host, pid_t) {
            fs::path other = host.parent_path() / ".replacement";
            CopyExecutable(source, other);
            fs::rename(other, host);
        };
    };
    // A separate host that no case touches, so it can supply signed copies; the cases below change
    // a host of their own.
    SignedHost signedHost;
    const Case cases[] = {
        {"replaced by a signed copy of the host", replaceWith(signedHost.host())},
        {"replaced by another program", replaceWith("/bin/true")},
        {"removed", [](const fs::path& host, pid_t) { fs::remove(host); }},
        {"a signed copy of the host mounted over it",
         [&](const fs::path& host, pid_t pid) {
             // The copy lies beside the MacOS directory. nsenter mounts it inside the host's own
             // mount namespace, so the host and the broker it starts see it over the path while
             // the test does not.
             fs::path copy = host.parent_path().parent_path() / "copy";
             CopyExecutable(signedHost.host(), copy);
             auto mounted =
                 runProcess({"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(pid) + "/ns/mnt",
                             "/bin/mount", "--bind", copy.string(), host.string()},
                            {});
             ASSERT_EQ(mounted.status, 0) << mounted.err;
         }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because the change destroys or covers the executable.
        SignedHost host;
        // Without a request the host waits on its input before it starts
        // the broker.
        halvo::test::HostCommand command = host.command(Request());
        // A mount namespace of the host's own, inherited by the broker.
        command.argv.insert(command.argv.begin(),
                            {"/usr/bin/unshare", "--mount", "--propagation", "private", "--"});
        halvo::test::StartedProcess child =
            halvo::test::startProcess(halvo::test::ExecArguments(command.argv, command.env), {});
        fs::path exe = "/proc/" + std::to_string(child.pid) + "/exe";
        std::error_code error;
        // The process becomes the host only after unshare has executed it, under the same pid, so
        // the change must wait until the exe link shows the host's path. A failed read gives an
        // empty path and another try, for up to 1000 times 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && fs::read_symlink(exe, error) != host.host(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(fs::read_symlink(exe, error), host.host()) << c.name;
        c.change(host.host(), child.pid);
        // Only now does the host get its request and start the broker, which therefore meets the
        // path already changed.
        ExpectDenied(halvo::test::HostResultFrom(halvo::test::finishProcess(child, kRequest)),
                     c.name);
    }
}

} // namespace
