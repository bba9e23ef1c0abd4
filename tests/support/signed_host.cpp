/*
 * Builds signed executables and application bundles for the tests, starts the test host on them
 * and sorts its output. A signed file ends in a fixed layout: program, identifier record, DER
 * signature, eight-byte big-endian length, eight-byte marker. SignAs therefore works from the end
 * of the file: it takes off the old signature, swaps the identifier record if asked, signs what
 * remains and appends the new signature. makeBundle signs one host and one broker per process and
 * copies them into each bundle. A run goes from command(), which builds arguments and environment,
 * through runProcess to HostResultFrom, which separates the host's report from the broker's error
 * output.
 */
#include "support/signed_host.h"

#include "support/json_schema.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <plist/plist.h>
#include <stdexcept>

namespace halvo::test {

namespace fs = std::filesystem;

namespace {

const char* IdentityName(Signer signer) {
    switch (signer) {
    case Signer::Team:
        return "team";
    case Signer::OtherTeam:
        return "other";
    case Signer::NoTeam:
        return "noteam";
    case Signer::TwoTeams:
        return "twoteams";
    case Signer::EmailLeaf:
        return "email";
    case Signer::ForeignRoot:
        return "foreign";
    case Signer::CaLeaf:
        return "calead";
    case Signer::NoDigitalSign:
        return "nodigsig";
    case Signer::NoKeyUsage:
        return "nokeyusage";
    }
    return "team";
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Others too: a test may run the bundle as a throwaway user.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The number after this prefix is how much input was read. HostResultFrom cuts the error output
// from here on.
constexpr const char* kReportPrefix = "test-host: read ";

// Throws instead of returning null, so callers can use the result at once. They free it with
// BIO_free.
BIO* PemFile(const fs::path& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) throw std::runtime_error("cannot read " + path.string());
    return bio;
}

// Needs end to be at least 8; the callers check for 16 bytes first. The cast to unsigned char
// matters because a byte of 0x80 or more could otherwise be sign-extended and set all the higher
// bits.
std::uint64_t BigEndianBefore(const std::string& bytes, std::size_t end) {
    std::uint64_t n = 0;
    for (std::size_t i = end - 8; i < end; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    return n;
}

// The inverse of BigEndianBefore: 300 becomes six zero bytes, then 0x01 and 0x2C.
std::string BigEndian(std::uint64_t n) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((n >> shift) & 255));
    return bytes;
}

// The bytes a signature covers: the file without any signature it carries.
std::string SignedPart(std::string bytes) {
    // Length and marker take 16 bytes, so a shorter file cannot carry a signature and comes back
    // unchanged, as does one without the marker.
    if (bytes.size() < 16 || bytes.compare(bytes.size() - 8, 8, "HALVOSIG") != 0) return bytes;
    std::uint64_t length = BigEndianBefore(bytes, bytes.size() - 8);
    // The size is at least 16 here, so the subtraction cannot wrap. A 1000-byte file with length
    // 200 leaves 784 bytes; a length of 985 exceeds the 984 available and throws.
    if (length == 0 || length > bytes.size() - 16)
        throw std::runtime_error("damaged signature trailer");
    bytes.resize(bytes.size() - 16 - length);
    return bytes;
}

// The program of a signed part: without the identifier record it ends in.
std::string Program(std::string bytes) {
    // 17 is the smallest record: a one-character identifier, its length and the marker. Bytes that
    // do not form a proper record are taken as part of the program, not as an error.
    if (bytes.size() < 17 || bytes.compare(bytes.size() - 8, 8, "HALVOIDN") != 0) return bytes;
    std::uint64_t length = BigEndianBefore(bytes, bytes.size() - 8);
    // Has to come before start is computed, which would wrap for a length larger than the bytes in
    // front of it.
    if (length == 0 || length > 255 || length > bytes.size() - 16) return bytes;
    auto start = bytes.size() - 16 - length;
    // The search stops at the first byte outside the identifier alphabet. With a length of at most
    // 255 the length field begins with a zero byte, so for a proper identifier it stops exactly at
    // size - 16, and anything earlier is a foreign character.
    if (bytes.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-",
                                start) < bytes.size() - 16)
        return bytes;
    bytes.resize(start);
    return bytes;
}

} // namespace

// The first call makes the signed copy and later calls return the same path. dir is declared
// before program, so it exists when the lambda runs and is removed after program is destroyed.
const fs::path& SignedTestKeyService() {
    static const TempDir dir;
    static const fs::path program = [] {
        // Another user has to pass through this directory to run the program in it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        fs::path copy = dir.path() / "halvo-key-service";
        CopyExecutable(HALVO_TEST_KEY_SERVICE_BIN, copy);
        SignAs(copy, Signer::Team, {.identifier = HALVO_KEY_SERVICE_IDENTIFIER});
        return copy;
    }();
    return program;
}

std::string HostIdentifier() {
    return HALVO_HOST_IDENTIFIER;
}
std::string BrokerIdentifier() {
    return HALVO_BROKER_IDENTIFIER;
}

// Read from the back: marker, length, identifier. "a.b" gives 3 + 8 + 8 = 19 bytes. Program
// recognises the record again only for 1 to 255 characters of its alphabet; with others, signing
// again would add a second record behind the first.
std::string IdentifierRecord(const std::string& identifier) {
    return identifier + BigEndian(identifier.size()) + "HALVOIDN";
}

// The same form scripts/sign writes, made in-process: tests sign many files.
void SignAs(const fs::path& file, Signer signer, const SignOptions& options) {
    fs::path pki = HALVO_TEST_PKI_DIR;
    std::string name = IdentityName(signer);
    BIO* keyBio = PemFile(pki / (name + ".key"));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    BIO* certBio = PemFile(pki / (name + ".pem"));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* chainBio =
        PemFile(pki / (signer == Signer::ForeignRoot ? "foreign-chain.pem" : "chain.pem"));
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The loop ends when no further certificate is found. The stack owns what is pushed, which is
    // why sk_X509_pop_free releases the certificates along with it.
    while (X509* c = PEM_read_bio_X509(chainBio, nullptr, nullptr, nullptr))
        sk_X509_push(chain, c);
    BIO_free(chainBio);

    // The signature lies behind the identifier record, so it has to go first; Program looks only
    // at the very end of what it gets.
    std::string content = SignedPart(ReadFile(file));
    if (options.identifier)
        content = Program(std::move(content)) + IdentifierRecord(*options.identifier);
    // The BIO reads straight from content without copying, so content must stay unchanged until
    // the BIO is freed.
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    const EVP_MD* digest = EVP_get_digestbyname(options.digest.c_str());
    // CMS_PARTIAL puts off the signing until CMS_final, so that the signer can be added with its
    // own digest and attribute choice. CMS_BINARY keeps OpenSSL from converting line endings,
    // which would change the bytes signed.
    CMS_ContentInfo* cms =
        CMS_sign(nullptr, nullptr, chain, nullptr, CMS_BINARY | CMS_DETACHED | CMS_PARTIAL);
    bool made =
        cms != nullptr && digest != nullptr &&
        CMS_add1_signer(cms, cert, key, digest,
                        CMS_BINARY | (options.signedAttributes ? 0 : CMS_NOATTR)) != nullptr &&
        CMS_final(cms, data, nullptr, CMS_BINARY | CMS_DETACHED) == 1;
    unsigned char* der = nullptr;
    int length = made ? i2d_CMS_ContentInfo(cms, &der) : -1;
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Checked only after everything is freed, so a failure leaks nothing. An unknown digest name
    // ends here too, because made is then false.
    if (length <= 0) throw std::runtime_error("signing " + file.string() + " failed");

    std::string trailer = BigEndian(static_cast<std::uint64_t>(length)) + "HALVOSIG";
    auto perms = fs::status(file).permissions();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    out.write(reinterpret_cast<const char*>(der), length);
    out << trailer;
    OPENSSL_free(der);
    // The flush brings a failed write, such as on a full disk, to light here, where it can still
    // be thrown.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    fs::permissions(file, perms);
}

// The script takes its arguments by position: file, identifier, key, certificate, chain. A nonzero
// exit becomes an exception carrying the script's error output.
void SignWithScript(const fs::path& file, Signer signer, const std::string& identifier) {
    fs::path pki = HALVO_TEST_PKI_DIR;
    std::string name = IdentityName(signer);
    std::string chain = signer == Signer::ForeignRoot ? "foreign-chain.pem" : "chain.pem";
    ProcessResult r = runProcess({"/bin/bash", HALVO_SIGN_SCRIPT, file.string(), identifier,
                                  (pki / (name + ".key")).string(),
                                  (pki / (name + ".pem")).string(), (pki / chain).string()},
                                 {{"PATH", "/usr/bin:/bin"}});
    if (r.status != 0) throw std::runtime_error("signing " + file.string() + " failed: " + r.err);
}

fs::path SignedHost::testAnchor() {
    return fs::path(HALVO_TEST_PKI_DIR) / "anchor.pem";
}
fs::path SignedHost::testBroker() {
    return HALVO_TEST_BROKER_BIN;
}
fs::path SignedHost::testHost() {
    return HALVO_TEST_HOST_BIN;
}
fs::path SignedHost::relay() {
    return HALVO_TEST_RELAY_BIN;
}

void SignedHost::writeInfoPlist(const fs::path& bundle, const std::string& executableName,
                                bool binary) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleExecutable", plist_new_string(executableName.c_str()));
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(HALVO_HOST_IDENTIFIER));
    plist_dict_set_item(root, "CFBundleName", plist_new_string("Halvo Brenn"));
    char* data = nullptr;
    std::uint32_t size = 0;
    if (binary)
        plist_to_bin(root, &data, &size);
    else
        plist_to_xml(root, &data, &size);
    // The dictionary took over the three string nodes, so freeing the root frees them as well.
    plist_free(root);
    fs::create_directories(bundle / "Contents");
    // Copied so that the library's buffer is already released when a failed write throws.
    std::string bytes(data, size);
    std::free(data);
    FILE* f = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error("cannot write Info.plist in " + bundle.string());
    std::fclose(f);
}

fs::path SignedHost::makeBundle(const fs::path& path, const std::string& executableName,
                                bool binaryInfoPlist) {
    fs::create_directories(path / "Contents" / "MacOS");
    writeInfoPlist(path, executableName, binaryInfoPlist);
    // Signed once per test program, then copied into every bundle.
    static const TempDir signedOnce;
    static const fs::path signedHost = signedOnce.path() / "host",
                          signedBroker = signedOnce.path() / "broker";
    // The executables are copied before signing because SignAs rewrites its file in place; the
    // build's own programs stay unsigned.
    if (!fs::exists(signedBroker)) {
        CopyExecutable(testHost(), signedHost);
        CopyExecutable(testBroker(), signedBroker);
        SignAs(signedHost, Signer::Team);
        SignAs(signedBroker, Signer::Team, {.identifier = BrokerIdentifier()});
    }
    // The signature covers the file's bytes and not its name, so one signed copy serves for any
    // executableName.
    fs::path host = path / "Contents" / "MacOS" / executableName;
    CopyExecutable(signedHost, host);
    CopyExecutable(signedBroker, path / "Contents" / "MacOS" / "halvo-keychain");
    return host;
}

// Members are initialised in the order the class declares them: host_ needs bundle_, and both need
// dir_. makeBundle creates the bundle's directories, while the home directory is left to the body.
SignedHost::SignedHost()
    : home_(dir_.path() / "home"), bundle_(dir_.path() / "Halvo Brenn.app"),
      host_(makeBundle(bundle_)), broker_(bundle_ / "Contents" / "MacOS" / "halvo-keychain") {
    fs::create_directories(home_);
}

HostResult SignedHost::run(const std::string& request,
                           const std::map<std::string, std::string>& env) const {
    HostRun options;
    options.request = request;
    options.env = env;
    return run(options);
}

// An argument's position tells whose it is: the host's options follow the host, each program
// between follows with its own flags, then come the broker and its arguments. One traced relay
// gives: host, relay, --trace, broker, arguments.
HostCommand SignedHost::command(const HostRun& options, bool passStdin) const {
    HostCommand command;
    auto& argv = command.argv;
    argv.push_back((options.host.empty() ? host_ : options.host).string());
    if (options.closedOutput) argv.push_back("--closed-output");
    if (passStdin) argv.push_back("--pass-stdin");
    for (int fd : options.closedDescriptors)
        argv.insert(argv.end(), {"--close", std::to_string(fd)});
    for (const Between& between : options.between) {
        argv.push_back(between.program.string());
        if (between.hide) argv.push_back("--hide");
        if (between.trace) argv.push_back("--trace");
    }
    argv.push_back((options.broker.empty() ? broker_ : options.broker).string());
    argv.insert(argv.end(), options.brokerArguments.begin(), options.brokerArguments.end());

    command.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) command.env[name] = value;
    // Applied last, so a test can replace the defaults, even PATH or HOME.
    for (const auto& [name, value] : options.env)
        command.env[name] = value;
    return command;
}

HostResult HostResultFrom(const ProcessResult& r) {
    HostResult result{r.out, r.err, r.status, 0};
    // The last occurrence is taken, so the same text written earlier by the broker stays in its
    // error output.
    auto report = result.err.rfind(kReportPrefix);
    if (report == std::string::npos)
        throw std::runtime_error("the test host did not run: " + r.err);
    // "x\ntest-host: read 42\n" yields inputRead 42 and leaves "x\n" as the error output. A
    // negative number is recorded as 0.
    long long read = std::stoll(result.err.substr(report + std::string(kReportPrefix).size()));
    result.inputRead = read < 0 ? 0 : static_cast<std::size_t>(read);
    result.err.erase(report);
    // An empty string means the reply fits its schema. Otherwise the test is marked failed but
    // still gets its result, so its own checks run too.
    if (std::string failure = CheckBrokerReply(result.out); !failure.empty())
        ADD_FAILURE() << "the broker wrote what its schema does not allow: " << failure;
    return result;
}

HostResult SignedHost::run(const HostRun& options) const {
    HostCommand c = command(options);
    return HostResultFrom(runProcess(c.argv, c.env, options.request));
}

} // namespace halvo::test
