// The TPM key service against a TPM simulator: keys it makes, reopens and
// signs with, and that it leaves nothing loaded in the TPM on any path.
#include "Verify.h"
#include "fakes/Fakes.h"
#include "platform/tpm/TokenData.h"
#include "platform/tpm/TpmKeys.h"
#include "support/tpm_simulator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace halvo::keychain::tpm {
namespace {

using fakes::FakeAuthentication;

test::TpmSimulator* simulator = nullptr;
int hostSocket = -1;

// A context whose person answers as told, counting the times asked.
class ScriptedContext final : public AuthenticationContext {
public:
    std::optional<PlatformError> answer;
    std::vector<Policy> asked;
    std::mutex mutex;
    void setInteractionNotAllowed(bool) override {}
    bool canEvaluatePolicy(Policy, std::optional<PlatformError>*) override { return true; }
    void setLocalizedReason(const std::string&) override {}
    std::optional<PlatformError> evaluatePolicy(Policy policy) override {
        std::lock_guard lock(mutex);
        asked.push_back(policy);
        return answer;
    }
    void setTouchIDAuthenticationAllowableReuseDuration(double) override {}
    void invalidate() override {}
};

class TpmKeysTest : public ::testing::Test {
protected:
    FakeAuthentication authentication;
    TpmKeys keys{authentication};
    std::shared_ptr<ScriptedContext> context = std::make_shared<ScriptedContext>();

    void SetUp() override {
        if (!simulator) GTEST_SKIP() << *test::IsolateNetwork();
        if (!simulator->running()) simulator->start();
    }
    void TearDown() override {
        if (simulator && simulator->running()) {
            EXPECT_EQ(simulator->transientHandles().size(), 0u);
        }
    }

    Bytes makeToken(std::uint32_t flags) {
        auto access = keys.createAccessControl(flags);
        EXPECT_TRUE(access);
        auto key = keys.createRandomKey(KeyAttributes{false, access.get()});
        EXPECT_TRUE(key);
        EXPECT_TRUE(simulator->transientHandles().empty()) << "after making a key";
        return key ? keys.tokenData(*key).value_or(Bytes{}) : Bytes{};
    }

    Bytes pointOf(const PrivateKey& key) {
        auto publicKey = keys.copyPublicKey(key);
        return publicKey ? keys.externalRepresentation(*publicKey).value_or(Bytes{}) : Bytes{};
    }
};

TEST_F(TpmKeysTest, AKeyIsMadeExportedAndReopenedWithItsKind) {
    for (auto [flags, kind, policy] :
         {std::tuple{kSecAccessControlUserPresence, Confirmation::Presence,
                     Policy::LAPolicyDeviceOwnerAuthentication},
          std::tuple{kSecAccessControlBiometryCurrentSet, Confirmation::Biometry,
                     Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics}}) {
        Bytes token = makeToken(flags);
        ASSERT_EQ(DecodeTokenData(token)->kind, kind);
        auto key = keys.createWithTokenData(token, context);
        ASSERT_TRUE(key);
        Bytes point = pointOf(*key);
        ASSERT_EQ(point.size(), 65u);
        EXPECT_EQ(point[0], 0x04);

        const std::string message = R"({"purpose":"halvo.task-permission.v1"})";
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
        SignatureResult result = keys.createSignature(*key, bytes);
        ASSERT_TRUE(result.signature);
        EXPECT_TRUE(testing::VerifiesWith(point, bytes, *result.signature));
        EXPECT_EQ(context->asked, std::vector<Policy>{policy}) << "the kind picks the prompt";
        context->asked.clear();
    }
    EXPECT_FALSE(keys.createAccessControl(0x40000002)) << "an unknown rule";
}

TEST_F(TpmKeysTest, FiveHundredSignaturesAllVerify) {
    Bytes token = makeToken(kSecAccessControlUserPresence);
    auto key = keys.createWithTokenData(token, context);
    ASSERT_TRUE(key);
    Bytes point = pointOf(*key);
    std::mt19937 random(7);
    for (int i = 0; i < 500; ++i) {
        std::vector<std::uint8_t> message(1 + random() % 300);
        for (auto& b : message)
            b = static_cast<std::uint8_t>(random());
        SignatureResult result = keys.createSignature(*key, message);
        ASSERT_TRUE(result.signature) << i;
        const Bytes& der = *result.signature;
        ASSERT_TRUE(testing::VerifiesWith(point, message, der)) << i;
        // Strict DER: OpenSSL writes back exactly the bytes it read.
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_TRUE(sig);
        unsigned char* again = nullptr;
        int length = i2d_ECDSA_SIG(sig, &again);
        EXPECT_EQ(Bytes(again, again + length), der) << i;
        OPENSSL_free(again);
        ECDSA_SIG_free(sig);
    }
    // Short values are rare here (one in 256) and the TPM's nonces are not
    // seeded, so their encoding is pinned by the token data tests instead.
}

// Without a resource manager, callers at once share the TPM's three object
// slots; each of them still gets its signature.
TEST_F(TpmKeysTest, SignersAtOnceTakeTurnsWithTheTpm) {
    Bytes token = makeToken(kSecAccessControlUserPresence);
    auto key = keys.createWithTokenData(token, context);
    ASSERT_TRUE(key);
    Bytes point = pointOf(*key);
    std::atomic<int> verified{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t)
        signers.emplace_back([&, t] {
            TpmKeys own(authentication);
            for (int i = 0; i < 10; ++i) {
                std::vector<std::uint8_t> message{static_cast<std::uint8_t>(t),
                                                  static_cast<std::uint8_t>(i)};
                SignatureResult result = own.createSignature(*key, message);
                if (result.signature && testing::VerifiesWith(point, message, *result.signature))
                    ++verified;
            }
        });
    for (auto& s : signers)
        s.join();
    EXPECT_EQ(verified, 40);
}

TEST_F(TpmKeysTest, ARefusedConfirmationNeverReachesTheTpm) {
    Bytes token = makeToken(kSecAccessControlUserPresence);
    auto key = keys.createWithTokenData(token, context);
    ASSERT_TRUE(key);
    context->answer = PlatformError{ErrorDomain::LAErrorDomain, LAErrorUserCancel};
    simulator->stop();
    SignatureResult result = keys.createSignature(*key, std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_FALSE(result.signature);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, ErrorDomain::LAErrorDomain);
    EXPECT_EQ(result.error->code, LAErrorUserCancel);
}

TEST_F(TpmKeysTest, DataThatDoesNotLoadOpensNoKeyAndLeavesNothingLoaded) {
    Bytes token = makeToken(kSecAccessControlUserPresence);
    std::optional<KeyBlobs> blobs = DecodeTokenData(token);
    ASSERT_TRUE(blobs);

    // Well-formed, but the TPM refuses the private part: the storage key made
    // for the load must still be flushed.
    KeyBlobs tampered = *blobs;
    tampered.privatePart.buffer[tampered.privatePart.size - 1] ^= 0x01;
    EXPECT_FALSE(keys.createWithTokenData(*EncodeTokenData(tampered), nullptr));
    EXPECT_TRUE(simulator->transientHandles().empty());

    // Another key's public part with this one's private part.
    Bytes other = makeToken(kSecAccessControlUserPresence);
    KeyBlobs mixed = *DecodeTokenData(other);
    mixed.privatePart = blobs->privatePart;
    EXPECT_FALSE(keys.createWithTokenData(*EncodeTokenData(mixed), nullptr));
    EXPECT_TRUE(simulator->transientHandles().empty());

    // A key of one TPM is nothing to another.
    simulator->replace();
    EXPECT_FALSE(keys.createWithTokenData(token, nullptr));
}

TEST_F(TpmKeysTest, WithoutATpmNothingIsMadeOrOpenedAndAKeyComesBackWithIt) {
    Bytes token = makeToken(kSecAccessControlUserPresence);
    auto key = keys.createWithTokenData(token, context);
    ASSERT_TRUE(key);
    simulator->stop();
    EXPECT_FALSE(keys.createRandomKey(KeyAttributes{}));
    EXPECT_FALSE(keys.createWithTokenData(token, nullptr));
    SignatureResult result = keys.createSignature(*key, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(result.signature);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->domain, ErrorDomain::LAErrorDomain);

    simulator->start(); // the same TPM again: the same storage key
    EXPECT_TRUE(keys.createWithTokenData(token, nullptr));
}

// The simulator's port held where the test process started (by this test, or
// by a simulator someone else runs there) stops neither the simulator nor keys.
TEST_F(TpmKeysTest, ThePortHeldOutsideTheTestsNetworkNamespaceIsNoObstacle) {
    simulator->stop();
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } held{std::exchange(hostSocket, -1)};
    ASSERT_GE(held.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::TpmSimulator::kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(held.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        ASSERT_EQ(::listen(held.fd, 1), 0);
    else
        ASSERT_EQ(errno, EADDRINUSE);

    simulator->start();
    Bytes token = makeToken(kSecAccessControlUserPresence);
    EXPECT_TRUE(keys.createWithTokenData(token, nullptr));
}

TEST_F(TpmKeysTest, TheHardwareChecksKeyIsNeverExportedAndNeverSigns) {
    auto key = keys.createRandomKey(KeyAttributes{});
    ASSERT_TRUE(key);
    EXPECT_FALSE(keys.tokenData(*key));
    EXPECT_FALSE(keys.createSignature(*key, std::vector<std::uint8_t>{1}).signature);
}

} // namespace
} // namespace halvo::keychain::tpm

int main(int argc, char** argv) {
    // Made before the process leaves the network namespace it started in, so
    // it stays there.
    halvo::keychain::tpm::hostSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return halvo::test::RunTestsWithSimulator(argc, argv, halvo::keychain::tpm::simulator);
}
