// Signatures appended to executables, checked against an anchor, and the
// damaged or hostile forms a local process could put in their place.
#include "platform/codesign/OpenSslCodeSigning.h"
#include "platform/codesign/SignedExecutable.h"
#include "support/signed_host.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::keychain::codesign {
namespace {

namespace fs = std::filesystem;
using test::SignAs;
using test::Signer;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Trailer(std::uint64_t length) {
    std::string t;
    for (int shift = 56; shift >= 0; shift -= 8)
        t.push_back(static_cast<char>((length >> shift) & 255));
    return t + "HALVOSIG";
}

std::uint64_t SignatureLength(const std::string& signedFile) {
    std::uint64_t length = 0;
    for (std::size_t i = signedFile.size() - 16; i < signedFile.size() - 8; ++i)
        length = (length << 8) | static_cast<unsigned char>(signedFile[i]);
    return length;
}

struct SignedFileTest : testing::Test {
    test::TempDir dir;
    fs::path file = dir.path() / "code";
    Anchor anchor{ReadFile(test::SignedHost::testAnchor())};
    std::string content;

    SignedFileTest() {
        for (int i = 0; i < 70000; ++i)
            content.push_back(static_cast<char>(i * 7 + i / 251));
        WriteFile(file, content);
    }

    OSStatus verify(const fs::path& path, std::string& team, const Anchor& with) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        OSStatus status = VerifySignedExecutable(fd, with, team);
        ::close(fd);
        return status;
    }
    OSStatus verify(std::string& team) { return verify(file, team, anchor); }
    OSStatus verify() {
        std::string team;
        return verify(team);
    }
};

TEST_F(SignedFileTest, ASignedFileGivesItsTeam) {
    SignAs(file, Signer::Team);
    std::string team;
    EXPECT_EQ(verify(team), errSecSuccess);
    EXPECT_EQ(team, "TEAMTEST01");
    SignAs(file, Signer::OtherTeam);
    EXPECT_EQ(verify(team), errSecSuccess);
    EXPECT_EQ(team, "OTHERTEAM2");
    // Signing again replaced the signature rather than signing the old one.
    std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.substr(0, content.size()), content);
    EXPECT_EQ(bytes.size(), content.size() + SignatureLength(bytes) + 16);
}

TEST_F(SignedFileTest, SignersTheAnchorDoesNotVouchForAreRefused) {
    for (Signer signer : {Signer::NoTeam, Signer::EmailLeaf, Signer::ForeignRoot}) {
        SignAs(file, signer);
        EXPECT_EQ(verify(), errSecCSSignatureFailed) << static_cast<int>(signer);
    }
    SignAs(file, Signer::Team);
    std::string team;
    EXPECT_EQ(verify(file, team, Anchor("")), errSecCSSignatureFailed);
    EXPECT_EQ(verify(file, team, Anchor("not a certificate")), errSecCSSignatureFailed);
    Anchor foreign(ReadFile(test::SignedHost::testAnchor().parent_path() / "foreign-chain.pem"));
    EXPECT_EQ(verify(file, team, foreign), errSecCSSignatureFailed);
}

TEST_F(SignedFileTest, DamagedAndHostileFormsAreRefused) {
    SignAs(file, Signer::Team);
    const std::string good = ReadFile(file);
    const std::uint64_t length = SignatureLength(good);
    const std::string der = good.substr(content.size(), length);
    std::string otherContent = content;
    otherContent[5] ^= 1;

    struct Row {
        const char* name;
        std::string bytes;
        OSStatus expected;
    } rows[] = {
        {"never signed", content, errSecCSUnsigned},
        {"empty", "", errSecCSUnsigned},
        {"only a trailer", Trailer(0), errSecCSSignatureFailed},
        {"trailer claims a huge length", content + der + Trailer(~0ull), errSecCSSignatureFailed},
        {"trailer claims more than the file", content.substr(0, 10) + Trailer(100),
         errSecCSSignatureFailed},
        {"trailer claims over the signature limit",
         std::string(kMaxSignatureBytes + 1, 'x') + Trailer(kMaxSignatureBytes + 1),
         errSecCSSignatureFailed},
        {"trailer claims one byte more", content + der + Trailer(length + 1),
         errSecCSSignatureFailed},
        {"trailer claims one byte less", content + der + Trailer(length - 1),
         errSecCSSignatureFailed},
        {"signature truncated", content + der.substr(0, length / 2) + Trailer(length / 2),
         errSecCSSignatureFailed},
        {"signature not DER", content + std::string(length, 'x') + Trailer(length),
         errSecCSSignatureFailed},
        {"file cut short", good.substr(0, good.size() - 1), errSecCSUnsigned},
        {"signed bytes changed", otherContent + der + Trailer(length), errSecCSSignatureFailed},
        {"bytes added before the signature", content + "x" + der + Trailer(length),
         errSecCSSignatureFailed},
        {"bytes added after the trailer", good + "x", errSecCSUnsigned},
    };
    for (const auto& row : rows) {
        WriteFile(file, row.bytes);
        EXPECT_EQ(verify(), row.expected) << row.name;
    }
}

TEST_F(SignedFileTest, OnlyRegularFilesAreRead) {
    fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string team;
    EXPECT_EQ(verify(fifo, team, anchor), errSecCSNoSuchCode);
    EXPECT_EQ(verify(dir.path(), team, anchor), errSecCSNoSuchCode);
}

TEST(OpenSslCodeSigning, CompilesOnlyTheTeamRequirement) {
    OpenSslCodeSigning signing("");
    std::unique_ptr<Requirement> requirement;
    const std::string prefix = "anchor apple generic and certificate leaf[subject.OU] = ";
    EXPECT_EQ(signing.createRequirement(prefix + "\"TEAM1\"", requirement), errSecSuccess);
    for (const std::string& text :
         {prefix + "\"\"", prefix + "\"TE\"AM\"", prefix + "\"TEAM\\\"", prefix + "TEAM",
          prefix + "\"TEAM\" or anchor trusted", std::string("anchor trusted"), std::string()}) {
        requirement.reset();
        EXPECT_EQ(signing.createRequirement(text, requirement), errSecCSReqInvalid) << text;
        EXPECT_EQ(requirement, nullptr) << text;
    }
}

TEST(OpenSslCodeSigning, ChecksRunningProcessesByTheirExecutable) {
    OpenSslCodeSigning signing(ReadFile(test::SignedHost::testAnchor()));
    std::unique_ptr<Code> self, guest;
    ASSERT_EQ(signing.copySelf(self), errSecSuccess);
    SigningInformation info;
    // This test program is not signed.
    EXPECT_EQ(signing.copySigningInformation(*self, info), errSecCSUnsigned);
    EXPECT_FALSE(info.teamIdentifier);
    ASSERT_EQ(signing.copyGuestWithPid(::getpid(), guest), errSecSuccess);
    std::unique_ptr<Requirement> requirement;
    ASSERT_EQ(
        signing.createRequirement(
            "anchor apple generic and certificate leaf[subject.OU] = \"TEAMTEST01\"", requirement),
        errSecSuccess);
    EXPECT_EQ(signing.checkValidity(*guest, *requirement), errSecCSUnsigned);
    EXPECT_EQ(signing.copyGuestWithPid(0, guest), errSecCSNoSuchCode);
    EXPECT_EQ(signing.copyGuestWithPid(-5, guest), errSecCSNoSuchCode);
    EXPECT_EQ(signing.copyGuestWithPid(0x3fffffff, guest), errSecCSNoSuchCode);
}

} // namespace
} // namespace halvo::keychain::codesign
