// What `cmake --install` lays out, what cpack puts into the archive and the
// Debian package, and a broker of a signed release build, installed, serving
// its host from the installed bundle.
#include "support/process.h"
#include "support/signed_host.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using halvo::test::HostResult;
using halvo::test::HostRun;
using halvo::test::ProcessResult;
using halvo::test::ReadFile;
using halvo::test::runProcess;
using halvo::test::SignAs;
using halvo::test::SignedHost;
using halvo::test::Signer;
using halvo::test::TempDir;
using Env = std::map<std::string, std::string>;

// Absolute because Install stages it below DESTDIR. Paths compared with a listing of the staging
// root drop the leading slash with substr(1), giving "opt/halvo".
const std::string kPrefix = "/opt/halvo";
const std::string kHostName = "Halvo Brenn";
// Also handed to the release build as HostBundleContents, so the paths that test forms below the
// installed prefix must start with this same string.
const std::string kContents = "Halvo Brenn.app/Contents";

// Only for error messages: arguments are joined by single spaces without quoting, so one that
// contains a space looks like two.
std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Runs a command, found on PATH, that must succeed; its standard output.
std::string Must(const std::vector<std::string>& argv, Env env = {}) {
    const char* path = std::getenv("PATH");
    // emplace keeps a PATH the caller already put into env; the fallback covers a null getenv
    // result, from which no string may be built.
    env.emplace("PATH", path != nullptr ? path : "/usr/bin:/bin");
    // env does the search along PATH, so argv may start with a bare name such as "tar" as well as
    // an absolute path.
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), argv.begin(), argv.end());
    ProcessResult r = runProcess(command, env);
    // The exception ends the calling test as failed, so no later step works on output that was
    // never made. Standard error appears only in this message, not in the returned text.
    if (r.status != 0)
        throw std::runtime_error(Joined(argv) + " ended with " + std::to_string(r.status) + ":\n" +
                                 r.out + r.err);
    return r.out;
}

// A final newline adds no empty last element, and empty text gives an empty vector. A blank line
// in between is kept as an empty string, so callers that use front() or back() rely on tools that
// print none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Paths come back without a leading slash, the form the expected sets below use. Directories are
// left out, so a stray empty one does not show in a comparison. The root must exist, or the
// iterator throws.
std::set<std::string> FilesBelow(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

// The bundle's part and the system's part, as paths below the root of an
// install under prefix ("" for the root itself).
std::set<std::string> BundleFiles(const std::string& prefix) {
    std::string tools = prefix + (prefix.empty() ? "" : "/") + TOOL_DIR "/";
    return {tools + "halvo-calendar", tools + "halvo-keychain"};
}
// Unlike the bundle's set, this one has no case for an empty prefix: "" would give paths with a
// leading slash, which match no relative listing. Callers pass "opt/halvo" or "usr".
std::set<std::string> SystemFiles(const std::string& prefix) {
    std::string p = prefix + "/";
    return {p + "libexec/halvo-key-service",
            p + "share/dbus-1/system.d/" KEY_SERVICE_NAME ".conf",
            p + "share/dbus-1/system-services/" KEY_SERVICE_NAME ".service",
            p + "lib/systemd/system/halvo-key-service.service",
            p + "lib/sysusers.d/halvo-key-service.conf",
            p + "share/polkit-1/actions/" KEY_SERVICE_ACTION ".policy",
            p + "share/polkit-1/rules.d/50-halvo-key-service.rules"};
}
// The broker's platform module, at the absolute path the build fixed; none
// where the platform is linked in (KeychainModule empty, the default).
std::set<std::string> ModuleFiles(const std::string& root) {
    std::string module = KEYCHAIN_MODULE;
    if (module.empty()) return {};
    // The install prefix plays no part here. With root "", a module at "/usr/lib/x.so" becomes
    // "usr/lib/x.so", ready to compare with a listing.
    return {root + (root.empty() ? "" : "/") + module.substr(1)};
}
std::string BuildInfoFile(const std::string& prefix) {
    // With "" the result stays relative, "share/halvo/build-info.json", so it can be appended to a
    // directory with operator/, which would discard its left side if the right were absolute.
    return prefix + (prefix.empty() ? "" : "/") + "share/halvo/build-info.json";
}

// The manual pages and the JSON Schemas.
std::set<std::string> DocFiles(const std::string& prefix) {
    std::string p = prefix + (prefix.empty() ? "" : "/");
    // Four pages, then nine calendar and two keychain schemas from the loops: fifteen files. A
    // schema added to the install has to be added here too, since the tests compare whole sets.
    std::set<std::string> files = {
        p + "share/man/man1/halvo-calendar.1", p + "share/man/man1/halvo-keychain.1",
        p + "share/man/man8/halvo-key-service.8", p + "share/man/man5/halvo-vdir.5"};
    for (const char* schema : {"calendars", "create", "delete", "error", "events", "records",
                               "request-access", "status", "update"})
        files.insert(p + "share/halvo/schemas/calendar/" + schema + ".schema.json");
    for (const char* schema : {"reply", "request"})
        files.insert(p + "share/halvo/schemas/keychain/" + schema + ".schema.json");
    return files;
}

// The first set is taken by value, so the caller's own set is not changed. A path present in both
// sets counts once.
std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

void Install(const fs::path& build, const fs::path& root,
             const std::vector<std::string>& components, bool strip = false) {
    // One run for each component, as `cmake --install` takes a single --component. DESTDIR is put
    // before the absolute prefix, so files land in root/opt/halvo while the paths written inside
    // them can still name /opt/halvo.
    for (const auto& component : components) {
        std::vector<std::string> argv = {CMAKE_BIN, "--install",   build.string(), "--prefix",
                                         kPrefix,   "--component", component};
        if (strip) argv.push_back("--strip");
        Must(argv, {{"DESTDIR", root.string()}});
    }
}

// The certificate's SHA-256 fingerprint as `openssl x509 -fingerprint` shows it.
nlohmann::json Fingerprint(const std::string& anchor) {
    // A build without an anchor is expected to record JSON null, not an empty string.
    if (anchor.empty()) return nullptr;
    std::string out = Must({"openssl", "x509", "-in", anchor, "-noout", "-fingerprint", "-sha256"});
    // Keeps what stands between '=' and the newline. In "sha256 Fingerprint=AB:CD:..." the '=' is
    // at 18 and the newline at 114, so 114 - 18 - 1 = 95 characters remain: 32 hex pairs and 31
    // colons.
    return out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
}

void ExpectBuildInfo(const fs::path& file, const std::string& anchor) {
    nlohmann::json expected = {{"version", VERSION},
                               {"serviceRoot", SERVICE_ROOT},
                               {"calendarIdentifier", CALENDAR_IDENTIFIER},
                               {"keychainIdentifier", KEYCHAIN_IDENTIFIER},
                               {"signingAnchorSha256", Fingerprint(anchor)}};
    // Whole objects are compared, so a missing or an additional key fails, while the order of keys
    // does not matter.
    EXPECT_EQ(nlohmann::json::parse(ReadFile(file)), expected);
}

TEST(Install, LaysOutTheBundleAndTheSystemFilesUnderThePrefix) {
    TempDir root;
    Install(BUILD_DIR, root.path(),
            {"calendar", "keychain", "keychain-module", "key-service", "build-info", "doc"});
    std::string prefix = kPrefix.substr(1);
    // Equality of sets catches a surplus file as well as a missing one. The module is added
    // without the prefix, because below DESTDIR it keeps its own absolute path.
    EXPECT_EQ(FilesBelow(root.path()),
              Union(Union(Union(Union(BundleFiles(prefix), SystemFiles(prefix)), DocFiles(prefix)),
                          {BuildInfoFile(prefix)}),
                    ModuleFiles("")));

    // The service's program, named where it was installed.
    fs::path p = root.path() / prefix;
    // The newline here and the one before the key in each search make the match cover a whole
    // line, so extra arguments or a longer path would fail.
    std::string program = kPrefix + "/libexec/halvo-key-service\n";
    EXPECT_NE(
        ReadFile(p / "lib/systemd/system/halvo-key-service.service").find("\nExecStart=" + program),
        std::string::npos);
    EXPECT_NE(ReadFile(p / "share/dbus-1/system-services/" KEY_SERVICE_NAME ".service")
                  .find("\nExec=" + program),
              std::string::npos);
    ExpectBuildInfo(p / BuildInfoFile(""), SIGNING_ANCHOR);

    // Run from the staging directory, since nothing exists at /opt/halvo itself.
    ProcessResult version =
        runProcess({(p / TOOL_DIR / "halvo-keychain").string(), "--version"}, {});
    EXPECT_EQ(nlohmann::json::parse(version.out),
              nlohmann::json::parse(R"({"ok":true,"version":"1","v":1})"));
    EXPECT_EQ(version.status, 0);
}

TEST(Install, CpackMakesTheBundleArchiveAndTheSystemPackage) {
    TempDir out;
    Must({CPACK_BIN, "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B",
          out.path().string()});
    std::string top = "halvo-native-" VERSION "-Linux";
    fs::path archive = out.path() / (top + ".tar.gz");
    // Lines drops the newline after the architecture, which would otherwise end up in the
    // package's file name; at(0) throws if dpkg printed nothing.
    std::string arch = Lines(Must({"dpkg", "--print-architecture"})).at(0);
    fs::path deb = out.path() / ("halvo-key-service_" VERSION "_" + arch + ".deb");

    std::set<std::string> archived;
    // tar lists a directory with a trailing slash; those entries are skipped so that only files
    // are compared.
    for (const auto& entry : Lines(Must({"tar", "-tzf", archive.string()})))
        if (entry.back() != '/') archived.insert(entry);
    std::set<std::string> bundle;
    // The archive holds its files below one top directory named like the archive without
    // ".tar.gz". System files and the module are not in the expected set, so finding either there
    // fails.
    for (const auto& file : Union(Union(BundleFiles(""), DocFiles("")), {BuildInfoFile("")}))
        bundle.insert(top + "/" + file);
    EXPECT_EQ(archived, bundle);

    // dpkg-deb -c: a line per entry, its mode first, its path last.
    std::set<std::string> packaged;
    // A mode starting with 'd' marks a directory. For other entries the text after the last " ./"
    // is kept: a line ending in " ./usr/share/x" gives "usr/share/x".
    for (const auto& line : Lines(Must({"dpkg-deb", "-c", deb.string()})))
        if (line.front() != 'd') packaged.insert(line.substr(line.rfind(" ./") + 3));
    EXPECT_EQ(packaged,
              Union(Union(Union(SystemFiles("usr"), DocFiles("usr")), {BuildInfoFile("usr")}),
                    ModuleFiles("")));

    std::string depends = Must({"dpkg-deb", "-f", deb.string(), "Depends"});
    // Names are searched as substrings, so a package name with a suffix or a version constraint
    // still matches.
    for (const char* library : {"libtss2-esys", "libglib2.0", "libssl3", "dbus"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    fs::path unpacked = out.path() / "unpacked";
    Must({"dpkg-deb", "-x", deb.string(), unpacked.string()});
    EXPECT_NE(ReadFile(unpacked / "usr/lib/systemd/system/halvo-key-service.service")
                  .find("\nExecStart=/usr/libexec/halvo-key-service\n"),
              std::string::npos);
    // `-x` above unpacks only the package's files; the maintainer scripts need this separate `-e`.
    fs::path control = out.path() / "control";
    Must({"dpkg-deb", "-e", deb.string(), control.string()});
    EXPECT_EQ(ReadFile(control / "postinst"), ReadFile(KEY_SERVICE_POSTINST));
    EXPECT_NE(ReadFile(control / "postinst")
                  .find("setcap cap_sys_ptrace+ep /usr/libexec/halvo-key-service\n"),
              std::string::npos);
}

// The unit as installed, under systemd's own review: no worse than 2.0 on its
// exposure scale, and nothing for `verify` to say.
TEST(Install, TheServicesUnitIsConfinedAndValid) {
    TempDir root;
    fs::path prefix = root.path() / "usr";
    // Installed without DESTDIR, straight into the temporary prefix, so the program the unit names
    // really exists; `verify` complains about a command it cannot find.
    Must({CMAKE_BIN, "--install", BUILD_DIR, "--prefix", prefix.string(), "--component",
          "key-service"});
    fs::path unit = prefix / "lib/systemd/system/halvo-key-service.service";
    ASSERT_TRUE(fs::exists(unit));

    // Offline mode rates the unit file itself, so no running systemd manager is needed.
    ProcessResult security =
        runProcess({"/usr/bin/systemd-analyze", "security", "--offline=yes", unit.string()}, {});
    const std::string overall = "Overall exposure level for halvo-key-service.service: ";
    auto at = security.out.find(overall);
    ASSERT_NE(at, std::string::npos) << security.out << security.err;
    // stod reads the number and stops at the first character that cannot belong to it, so "1.6 OK"
    // gives 1.6. The assertion before it matters: adding to npos would wrap round to a wrong
    // position.
    double exposure = std::stod(security.out.substr(at + overall.size()));
    EXPECT_LE(exposure, 2.0) << security.out;

    // The one capability, and the calls it must not serve.
    std::string text = ReadFile(unit);
    // Each text is a complete line between newlines, so a second capability or a changed filter
    // list fails.
    for (const char* line :
         {"\nCapabilityBoundingSet=CAP_SYS_PTRACE\n", "\nAmbientCapabilities=CAP_SYS_PTRACE\n",
          "\nSystemCallFilter=~@privileged ptrace process_vm_readv process_vm_writev "
          "pidfd_getfd perf_event_open\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    ProcessResult verify = runProcess({"/usr/bin/systemd-analyze", "verify", unit.string()}, {});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // Checked besides the status, so that a mere warning fails the test too.
    EXPECT_EQ(verify.out + verify.err, "");
}

// A release build as docs/install.md gives it, with the tests' throwaway anchor
// and team: installed with --strip, which drops what the build appended, so
// the install step must sign the tools again.
TEST(Install, AReleaseBrokerServesTheSignedHostFromTheInstalledBundle) {
    TempDir work;
    fs::path build = work.path() / "build", root = work.path() / "root";
    // The copy's module where the system's libraries would be, outside the
    // bundle (the sanitizer builds link the platform in).
    fs::path module = work.path() / "system/lib/halvo/halvo-keychain-platform.so";
    // The directory of the test anchor also holds the team's key, certificate and chain used
    // below.
    fs::path pki = SignedHost::testAnchor().parent_path();
    std::vector<std::string> configure = {CMAKE_BIN,      "-S", SOURCE_DIR, "-B",
                                          build.string(), "-G", GENERATOR};
    for (const std::string& setting : std::vector<std::string>{
             "CMAKE_BUILD_TYPE=" BUILD_TYPE, "CMAKE_C_COMPILER=" C_COMPILER,
             "CMAKE_CXX_COMPILER=" CXX_COMPILER, "HALVO_WERROR=ON", "HALVO_TESTS=OFF",
             "HALVO_BENCH=OFF", "HALVO_SANITIZE=" SANITIZE,
             "HALVO_SANITIZE_THREAD=" SANITIZE_THREAD, "ServiceRoot=" SERVICE_ROOT,
             "BundleIdentifierPrefix=" IDENTIFIER_PREFIX, "HostBundleContents=" + kContents,
             "SigningAnchor=" + (pki / "anchor.pem").string(), "HALVO_SIGN_TOOLS=ON",
             "KeychainModule=" + module.string(), "SigningKey=" + (pki / "team.key").string(),
             "SigningCertificate=" + (pki / "team.pem").string(),
             "SigningChain=" + (pki / "chain.pem").string()})
        configure.push_back("-D" + setting);
    Must(configure);
    Must({CMAKE_BIN, "--build", build.string(), "--target", "halvo-keychain", "halvo_build_info"});
    Install(build, root, {"keychain", "build-info"}, true);
    // Neither DESTDIR nor a prefix is given: KeychainModule is already an absolute path inside the
    // work directory, and DESTDIR would move the module away from where the broker was built to
    // look.
    if (RELEASE_COPY_MODULE_FORM)
        Must({CMAKE_BIN, "--install", build.string(), "--component", "keychain-module"});
    // What the installed broker runs is what was installed, not the build tree.
    fs::remove_all(build);

    fs::path installed = root / kPrefix.substr(1);
    ExpectBuildInfo(installed / BuildInfoFile(""), (pki / "anchor.pem").string());
    fs::path contents = installed / kContents;
    fs::path bundle = contents.parent_path();
    SignedHost::writeInfoPlist(bundle, kHostName, false);
    fs::path host = contents / "MacOS" / kHostName;
    fs::copy_file(SignedHost::testHost(), host);
    // Signed only after the copy is in its final place, as the signature belongs to this copy and
    // not to the source file.
    SignAs(host, Signer::Team);

    SignedHost fixture;
    HostRun run;
    run.host = host;
    run.broker = contents / "MacOS/halvo-keychain";
    run.request = R"({"v":1,"op":"biometry_status"})";
    // The address names a socket that is never created, so the result does not depend on the
    // machine's own system bus.
    run.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()}};
    HostResult r = fixture.run(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json reply = nlohmann::json::parse(r.out);
    // In these checks the default is the opposite of the expected value, so a reply that lacks the
    // field fails instead of passing unnoticed.
    EXPECT_EQ(reply.value("ok", false), true) << r.out;
    EXPECT_TRUE(reply.contains("biometry")) << r.out;
    // No system bus: neither polkit nor the key service answers.
    EXPECT_EQ(reply.value("device_owner", true), false) << r.out;
    EXPECT_EQ(reply.value("secure_enclave", true), false) << r.out;

    if (!RELEASE_COPY_MODULE_FORM) return;
    // Without its module the broker serves nothing, whatever lies beside it.
    ASSERT_TRUE(fs::exists(module));
    // Copied before the original is removed, since that is the source. The same request is then
    // run with the module only beside the broker.
    fs::copy_file(module, contents / "MacOS" / module.filename());
    fs::remove(module);
    HostResult refused = fixture.run(run);
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_EQ(nlohmann::json::parse(refused.out).value("error", ""), "denied") << refused.out;

    // A module with a symbol no library defines is refused when it is opened,
    // not ended by the loader in the middle of the request.
    fs::path source = work.path() / "unbound.cpp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler reads it.
    std::ofstream(source) << R"(extern "C" void halvo_unbound();
extern "C" void* halvo_keychain_platform_make_1(const char*, unsigned long, void*, void*) {
    halvo_unbound();
    return nullptr;
}
extern "C" void halvo_keychain_platform_free_1(void*) {}
)";
    // A shared library may be linked with undefined symbols, and `-z lazy` leaves the function
    // unresolved until its first call unless the opener asks for immediate binding. The output
    // takes the configured path, which was emptied above.
    Must({CXX_COMPILER, "-shared", "-fPIC", "-Wl,-z,lazy", "-o", module.string(), source.string()});
    HostResult unbound = fixture.run(run);
    EXPECT_EQ(unbound.status, 3) << unbound.out << unbound.err;
    EXPECT_EQ(nlohmann::json::parse(unbound.out).value("error", ""), "denied") << unbound.out;
}

} // namespace
