// Signatures appended to executables, checked against an anchor, and the
// damaged or hostile forms a local process could put in their place.
#include "caller/codesign/OpenSslCodeSigning.h"
#include "caller/codesign/SignedExecutable.h"
#include "caller/procfs/ProcFsProcessTable.h"
#include "support/signed_host.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::caller::codesign {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// As the broker opens a running process's executable: through the process table.
int OpenRunning(pid_t pid) {
    // The table lives only for this call, while the descriptor it returns is a plain number that
    // stays open afterwards. OpenSslCodeSigning takes this function as its way from a process id
    // to a file.
    procfs::ProcFsProcessTable table;
    return table.openExecutable(pid);
}
using test::IdentifierRecord;
using test::SignAs;
using test::Signer;

// Replaces the whole file. The unnamed stream is destroyed at the end of the statement, so the
// bytes are flushed and the file closed before the next line signs or reads it.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Eight bytes, most significant first, whatever the byte order of the machine: 4 gives seven zero
// bytes and then 0x04. The shift has to be signed, because the loop ends when it drops below zero.
std::string BigEndian(std::uint64_t n) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((n >> shift) & 255));
    return bytes;
}

// The sixteen bytes that end a signed file: the signature's length, then an eight-character mark.
// The length is taken as given and never compared with real bytes, which lets the damaged forms
// below claim false ones.
std::string Trailer(std::uint64_t length) {
    return BigEndian(length) + "HALVOSIG";
}

// Reads back the eight length bytes that stand before the mark, so the file must hold at least
// sixteen bytes or the start index wraps around. Final bytes 0x07 0xD0 after six zeros give 7 *
// 256 + 208 = 2000. The cast to unsigned char keeps a byte above 127 from being sign-extended over
// the higher bits.
std::uint64_t SignatureLength(const std::string& signedFile) {
    std::uint64_t length = 0;
    for (std::size_t i = signedFile.size() - 16; i < signedFile.size() - 8; ++i)
        length = (length << 8) | static_cast<unsigned char>(signedFile[i]);
    return length;
}

// Every test gets its own directory and a freshly written unsigned file. The members are
// initialised in the order they are declared, so dir has to stand before file, which is built from
// its path.
struct SignedFileTest : testing::Test {
    test::TempDir dir;
    fs::path file = dir.path() / "code";
    Anchor anchor{ReadFile(test::SignedHost::testAnchor())};
    std::string content;

    // Content of 70000 bytes, running through zero bytes and line feeds as well as text. The term
    // i / 251 shifts the pattern so that it does not simply repeat every 256 bytes: at i = 251 the
    // sum is 1757 + 1, not 1757.
    SignedFileTest() {
        for (int i = 0; i < 70000; ++i)
            content.push_back(static_cast<char>(i * 7 + i / 251));
        WriteFile(file, content);
    }

    // O_NONBLOCK matters for the FIFO test: opening a FIFO to read would otherwise wait for a
    // writer that never comes. A path that cannot be opened gives -1 without reaching the
    // verifier. The descriptor is opened and closed here, so the verifier only borrows it.
    OSStatus verify(const fs::path& path, SignedBy& signer, const Anchor& with) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        OSStatus status = VerifySignedExecutable(fd, with, signer);
        ::close(fd);
        return status;
    }
    OSStatus verify(SignedBy& signer) { return verify(file, signer, anchor); }
    OSStatus verify() {
        SignedBy signer;
        return verify(signer);
    }
};

TEST_F(SignedFileTest, ASignedFileGivesItsTeamAndIdentifier) {
    SignAs(file, Signer::Team);
    SignedBy signer;
    EXPECT_EQ(verify(signer), errSecSuccess);
    EXPECT_EQ(signer.team, "TEAMTEST01");
    EXPECT_EQ(signer.identifier, test::HostIdentifier());
    SignAs(file, Signer::OtherTeam, {.identifier = "org.example.other"});
    // Cleared so that the values checked next can come only from the second verification.
    signer = {};
    EXPECT_EQ(verify(signer), errSecSuccess);
    EXPECT_EQ(signer.team, "OTHERTEAM2");
    EXPECT_EQ(signer.identifier, "org.example.other");
    // Signing again replaced the signature and the record rather than signing the old ones.
    std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.substr(0, content.size()), content);
    std::string record = IdentifierRecord("org.example.other");
    EXPECT_EQ(bytes.substr(content.size(), record.size()), record);
    // The sum leaves no room for leftovers. Had the first record or signature stayed in the file,
    // the size would exceed content, one record, one signature and the sixteen trailer bytes.
    EXPECT_EQ(bytes.size(), content.size() + record.size() + SignatureLength(bytes) + 16);
}

// An anchor can be built from text that holds no certificate, but it then vouches for nobody.
// Verification reports a failed signature, the same status as for a well-formed signature that
// leads to another root.
TEST_F(SignedFileTest, SignersTheAnchorDoesNotVouchForAreRefused) {
    SignAs(file, Signer::Team);
    SignedBy signer;
    EXPECT_EQ(verify(file, signer, Anchor("")), errSecCSSignatureFailed);
    EXPECT_EQ(verify(file, signer, Anchor("not a certificate")), errSecCSSignatureFailed);
    Anchor foreign(ReadFile(test::SignedHost::testAnchor().parent_path() / "foreign-chain.pem"));
    EXPECT_EQ(verify(file, signer, foreign), errSecCSSignatureFailed);
}

// Who signed and how: only a code-signing leaf that is no CA and may sign,
// over a SHA-2 digest of at least 256 bits, with signed attributes.
TEST_F(SignedFileTest, TheSignerAndTheFormOfItsSignatureAreChecked) {
    // Each row differs from the first in either the signer or one signing option, so a wrong
    // status points straight at the property that was misjudged.
    struct Row {
        const char* name;
        Signer signer;
        test::SignOptions options;
        OSStatus expected;
    } rows[] = {
        {"the team, SHA-256", Signer::Team, {}, errSecSuccess},
        {"SHA-384", Signer::Team, {.digest = "sha384"}, errSecSuccess},
        {"SHA-512", Signer::Team, {.digest = "sha512"}, errSecSuccess},
        {"a leaf without key usage", Signer::NoKeyUsage, {}, errSecSuccess},
        {"SHA-1", Signer::Team, {.digest = "sha1"}, errSecCSSignatureFailed},
        {"SHA-224", Signer::Team, {.digest = "sha224"}, errSecCSSignatureFailed},
        {"no signed attributes",
         Signer::Team,
         {.signedAttributes = false},
         errSecCSSignatureFailed},
        {"no team", Signer::NoTeam, {}, errSecCSSignatureFailed},
        {"two teams, the broker's first", Signer::TwoTeams, {}, errSecCSSignatureFailed},
        {"a mail certificate", Signer::EmailLeaf, {}, errSecCSSignatureFailed},
        {"an untrusted anchor", Signer::ForeignRoot, {}, errSecCSSignatureFailed},
        {"a CA that signs code", Signer::CaLeaf, {}, errSecCSSignatureFailed},
        {"a key that only enciphers keys", Signer::NoDigitalSign, {}, errSecCSSignatureFailed},
    };
    // The rows sign the same file one after another, which relies on a new signature replacing the
    // old one. The team is compared only for accepted rows; what a refused signature leaves in
    // signer is not part of the check.
    for (const auto& row : rows) {
        SignAs(file, row.signer, row.options);
        SignedBy signer;
        EXPECT_EQ(verify(signer), row.expected) << row.name;
        if (row.expected == errSecSuccess) {
            EXPECT_EQ(signer.team, "TEAMTEST01") << row.name;
        }
    }
}

// The identifier is whatever valid record ends the signed part; anything
// else there names none, and the signature itself still verifies.
TEST_F(SignedFileTest, TheIdentifierIsTheRecordThatEndsTheSignedPart) {
    // The longest accepted identifier. Its neighbours in the table mark both ends of the range: 1
    // and 255 characters name an identifier, 0 and 256 do not.
    const std::string longest(255, 'a');
    const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-";
    // The hand-built rows put the identifier first, then its length in eight bytes, then the mark.
    // With "abc" and a length of 4 the record claims one byte more than exists. The length ~0 is
    // there for the arithmetic: adding 16 to it in 64 bits wraps to 15, so a bounds check that
    // adds before comparing would let it through.
    struct Row {
        const char* name;
        std::string signedPart;
        std::optional<std::string> expected;
    } rows[] = {
        {"a record", content + IdentifierRecord("org.example.halvo.brenn"),
         "org.example.halvo.brenn"},
        {"one character", content + IdentifierRecord("a"), "a"},
        {"255 characters", content + IdentifierRecord(longest), longest},
        {"every allowed character", content + IdentifierRecord(allowed), allowed},
        {"the record alone", IdentifierRecord("x.y"), "x.y"},
        {"two records", content + IdentifierRecord("first") + IdentifierRecord("second"), "second"},
        {"no record", content, std::nullopt},
        {"only the magic", "HALVOIDN", std::nullopt},
        {"256 characters", content + IdentifierRecord(longest + "a"), std::nullopt},
        {"length zero", content + BigEndian(0) + "HALVOIDN", std::nullopt},
        {"length beyond the signed part", "abc" + BigEndian(4) + "HALVOIDN", std::nullopt},
        {"length far beyond", content + "a" + BigEndian(~0ull) + "HALVOIDN", std::nullopt},
        {"a space", content + IdentifierRecord("org.example halvo"), std::nullopt},
        {"a slash", content + IdentifierRecord("org/example"), std::nullopt},
        {"an underscore", content + IdentifierRecord("org_example"), std::nullopt},
        {"a NUL byte", content + IdentifierRecord(std::string("org\0example", 11)), std::nullopt},
        {"a letter outside ASCII", content + IdentifierRecord("org.ex\xc3\xa4mple"), std::nullopt},
        {"magic in lower case", content + "abc" + BigEndian(3) + "halvoidn", std::nullopt},
        {"a byte after the record", content + IdentifierRecord("org.example") + "\n", std::nullopt},
    };
    for (const auto& row : rows) {
        WriteFile(file, row.signedPart);
        // No identifier is passed, so the signer adds no record of its own and the bytes of the
        // row are what ends the signed part.
        SignAs(file, Signer::Team, {.identifier = std::nullopt});
        // Proves that signing kept the row's bytes as they were. Had the signer dropped or
        // rewritten a record, the checks below would judge something other than what the row
        // describes.
        ASSERT_EQ(ReadFile(file).substr(0, row.signedPart.size()), row.signedPart) << row.name;
        SignedBy signer;
        EXPECT_EQ(verify(signer), errSecSuccess) << row.name;
        EXPECT_EQ(signer.identifier, row.expected) << row.name;
    }
}

TEST_F(SignedFileTest, DamagedAndHostileFormsAreRefused) {
    SignAs(file, Signer::Team);
    const std::string good = ReadFile(file);
    const std::uint64_t length = SignatureLength(good);
    // Cuts the good file into its parts: the last 16 bytes are the trailer, the length bytes
    // before them are the signature, and the rest is what was signed. The rows below put these
    // parts together again with one thing wrong.
    const std::string signedPart = good.substr(0, good.size() - 16 - length);
    const std::string der = good.substr(signedPart.size(), length);
    // If the cut were off by a byte, nearly every row would still be refused, but for the wrong
    // reason. This stops the test before that can pass unnoticed.
    ASSERT_EQ(signedPart, content + IdentifierRecord(test::HostIdentifier()));
    std::string otherContent = signedPart;
    // Flips the lowest bit of one content byte, 35 to 34, and leaves every length as it was, so
    // the trailer still fits and only the signature can reveal the change. The flip in the record
    // below works the same way.
    otherContent[5] ^= 1;
    std::string otherIdentifier = signedPart;
    otherIdentifier[content.size()] ^= 1;

    // The mark decides between the two statuses. Files that do not end in it count as unsigned,
    // which includes a good file with its last byte cut off or one byte added. Once the mark is
    // there, anything wrong before it is a failed signature. A length off by one moves the border:
    // one more takes the last signed byte into the signature, one less leaves the first signature
    // byte in the signed part.
    struct Row {
        const char* name;
        std::string bytes;
        OSStatus expected;
    } rows[] = {
        {"never signed", content, errSecCSUnsigned},
        {"empty", "", errSecCSUnsigned},
        {"only a trailer", Trailer(0), errSecCSSignatureFailed},
        {"trailer claims a huge length", signedPart + der + Trailer(~0ull),
         errSecCSSignatureFailed},
        {"trailer claims more than the file", content.substr(0, 10) + Trailer(100),
         errSecCSSignatureFailed},
        {"trailer claims over the signature limit",
         std::string(kMaxSignatureBytes + 1, 'x') + Trailer(kMaxSignatureBytes + 1),
         errSecCSSignatureFailed},
        {"trailer claims one byte more", signedPart + der + Trailer(length + 1),
         errSecCSSignatureFailed},
        {"trailer claims one byte less", signedPart + der + Trailer(length - 1),
         errSecCSSignatureFailed},
        {"signature truncated", signedPart + der.substr(0, length / 2) + Trailer(length / 2),
         errSecCSSignatureFailed},
        {"signature not DER", signedPart + std::string(length, 'x') + Trailer(length),
         errSecCSSignatureFailed},
        {"file cut short", good.substr(0, good.size() - 1), errSecCSUnsigned},
        {"signed bytes changed", otherContent + der + Trailer(length), errSecCSSignatureFailed},
        {"identifier changed", otherIdentifier + der + Trailer(length), errSecCSSignatureFailed},
        {"identifier record removed", content + der + Trailer(length), errSecCSSignatureFailed},
        {"another identifier record added",
         signedPart + IdentifierRecord("org.example.other") + der + Trailer(length),
         errSecCSSignatureFailed},
        {"bytes added before the signature", signedPart + "x" + der + Trailer(length),
         errSecCSSignatureFailed},
        {"bytes added after the trailer", good + "x", errSecCSUnsigned},
    };
    for (const auto& row : rows) {
        WriteFile(file, row.bytes);
        EXPECT_EQ(verify(), row.expected) << row.name;
    }
}

// Both paths can be opened, the FIFO thanks to O_NONBLOCK, so the refusal has to come from the
// verifier looking at the type of file. A failed open would have shown as -1.
TEST_F(SignedFileTest, OnlyRegularFilesAreRead) {
    fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SignedBy signer;
    EXPECT_EQ(verify(fifo, signer, anchor), errSecCSNoSuchCode);
    EXPECT_EQ(verify(dir.path(), signer, anchor), errSecCSNoSuchCode);
}

TEST(OpenSslCodeSigning, MakesOnlyRequirementsWithAnIdentifierAndATeam) {
    // The anchor is empty because making a requirement checks only its terms; no signature is
    // involved yet.
    OpenSslCodeSigning signing("", OpenRunning);
    std::unique_ptr<Requirement> requirement;
    EXPECT_EQ(signing.createRequirement({"org.example.halvo.brenn", "TEAM1"}, requirement),
              errSecSuccess);
    // The row with quotation marks would, if pasted into the text of a requirement, close the
    // string and add a second alternative. The last row is one character over the 255 that an
    // identifier may have.
    for (const RequirementTerms& terms : std::initializer_list<RequirementTerms>{
             {"", "TEAM1"},
             {"org.example", ""},
             {"org example", "TEAM1"},
             {"org.example\" or identifier \"x", "TEAM1"},
             {std::string(256, 'a'), "TEAM1"},
         }) {
        // Emptied before each call, since the requirement made above would still be in the pointer
        // if a refused call left it alone. The check for nullptr then shows that a refusal hands
        // out nothing.
        requirement.reset();
        EXPECT_EQ(signing.createRequirement(terms, requirement), errSecCSReqInvalid)
            << terms.identifier << " " << terms.team;
        EXPECT_EQ(requirement, nullptr) << terms.identifier;
    }
}

// A process started from the given file, killed at the end of the test.
class Running {
public:
    explicit Running(const fs::path& program) {
        // The argument and environment arrays are built before the fork, so the child has nothing
        // left to do but execve and, if that fails, _exit.
        test::ExecArguments exec({program.string(), "60"}, {});
        int ready[2];
        // O_CLOEXEC is what makes the pipe a signal: a successful exec closes the child's write
        // end, and the parent's read then sees the end of the file. The parent has to close its
        // own write end first, or the read would never return.
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(exec.argv()[0], exec.argv(), exec.envp());
            ::_exit(127);
        }
        ::close(ready[1]);
        // The pipe closes when exec succeeds; from then on /proc/<pid>/exe is the program.
        char byte;
        // Nothing is ever written, so the read ends with 0. Only a read interrupted by a signal is
        // tried again.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(ready[0]);
    }
    ~Running() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Two objects with one process id would kill and reap it twice, and by the second time the
    // number may belong to another process.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Both the team and the identifier, exactly, of the file the process runs.
TEST(OpenSslCodeSigning, TheHostRequirementNeedsTheTeamAndTheIdentifier) {
    const std::string host = test::HostIdentifier();
    std::string upper = host;
    // std::toupper takes values of unsigned char; a negative char would be undefined behaviour.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        Signer signer;
        std::optional<std::string> identifier;
        OSStatus expected;
    } rows[] = {
        {"the host", Signer::Team, host, errSecSuccess},
        {"the calendar tool", Signer::Team, "org.example.halvo.calendar", errSecCSReqFailed},
        {"no identifier", Signer::Team, std::nullopt, errSecCSReqFailed},
        {"the host's identifier extended", Signer::Team, host + ".x", errSecCSReqFailed},
        {"the host's identifier cut short", Signer::Team, host.substr(0, host.size() - 1),
         errSecCSReqFailed},
        {"the host's identifier in upper case", Signer::Team, upper, errSecCSReqFailed},
        {"another team", Signer::OtherTeam, host, errSecCSReqFailed},
    };
    test::TempDir dir;
    OpenSslCodeSigning signing(ReadFile(test::SignedHost::testAnchor()), OpenRunning);
    std::unique_ptr<Requirement> requirement;
    ASSERT_EQ(signing.createRequirement({host, "TEAMTEST01"}, requirement), errSecSuccess);
    int copies = 0;
    for (const auto& row : rows) {
        // A new name for each row, program-1, program-2 and so on, so that no row has to sign over
        // a file an earlier process was running.
        fs::path program = dir.path() / ("program-" + std::to_string(++copies));
        // Any ELF program would do: the kernel loads what its headers describe and ignores the
        // record, signature and trailer appended after that.
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);
        SignAs(program, row.signer, {.identifier = row.identifier});
        Running running(program);
        std::unique_ptr<Code> code;
        // Finding the process and reading its signature succeed in every row, even for another
        // team. Only checkValidity compares the signature with the requirement, so a refusal there
        // is about the terms and not about the signature.
        ASSERT_EQ(signing.copyGuestWithPid(running.pid(), code), errSecSuccess) << row.name;
        SigningInformation info;
        EXPECT_EQ(signing.copySigningInformation(*code, info), errSecSuccess) << row.name;
        EXPECT_EQ(info.identifier, row.identifier) << row.name;
        EXPECT_EQ(signing.checkValidity(*code, *requirement), row.expected) << row.name;
    }
}

TEST(OpenSslCodeSigning, ChecksRunningProcessesByTheirExecutable) {
    OpenSslCodeSigning signing(ReadFile(test::SignedHost::testAnchor()), OpenRunning);
    std::unique_ptr<Code> self, guest;
    ASSERT_EQ(signing.copySelf(self), errSecSuccess);
    SigningInformation info;
    // This test program is not signed.
    EXPECT_EQ(signing.copySigningInformation(*self, info), errSecCSUnsigned);
    // A failed call leaves both fields empty, so nobody can take an unsigned program for one with
    // a known team.
    EXPECT_FALSE(info.teamIdentifier);
    EXPECT_FALSE(info.identifier);
    ASSERT_EQ(signing.copyGuestWithPid(::getpid(), guest), errSecSuccess);
    std::unique_ptr<Requirement> requirement;
    ASSERT_EQ(signing.createRequirement({test::HostIdentifier(), "TEAMTEST01"}, requirement),
              errSecSuccess);
    // The requirement would not be met either, but a file without a signature is reported as
    // unsigned before its terms count.
    EXPECT_EQ(signing.checkValidity(*guest, *requirement), errSecCSUnsigned);
    // Process calls such as kill read 0 and negative numbers as groups, so these must not be taken
    // for a process. 0x3fffffff is 1073741823, far above the 4194304 that Linux allows as its
    // highest limit for process ids.
    EXPECT_EQ(signing.copyGuestWithPid(0, guest), errSecCSNoSuchCode);
    EXPECT_EQ(signing.copyGuestWithPid(-5, guest), errSecCSNoSuchCode);
    EXPECT_EQ(signing.copyGuestWithPid(0x3fffffff, guest), errSecCSNoSuchCode);
}

} // namespace
} // namespace halvo::caller::codesign
