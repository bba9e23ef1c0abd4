// The key service's keys against a TPM simulator: what it makes and signs,
// what it refuses, the attack that works on keys without an authorization of
// their own, and that nothing stays loaded in the TPM on any path.
#include "KeyStore.h"
#include "support/process.h"
#include "tpm_test.h"
#include "verify.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sstream>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

namespace halvo::key_service {
namespace {

std::vector<std::string> Handles(const char* kind) {
    test::ProcessResult r = test::runProcess(
        {"/usr/bin/tpm2_getcap", kind},
        {{"TPM2TOOLS_TCTI", test::TpmSimulator::kTcti}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> handles;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("- ")) handles.push_back(line.substr(2));
    return handles;
}

#define EXPECT_NOTHING_LOADED()                                                                    \
    do {                                                                                           \
        EXPECT_EQ(Handles("handles-transient"), std::vector<std::string>{});                       \
        EXPECT_EQ(Handles("handles-loaded-session"), std::vector<std::string>{});                  \
    } while (0)

// Strict DER: OpenSSL writes back exactly the bytes it read.
bool IsStrictDer(const Bytes& der) {
    // d2i moves the pointer it is given, hence a copy of it. It stops at the signature's end, so
    // trailing bytes show up below as a re-encoding shorter than the input.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) return false;
    unsigned char* again = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, and OPENSSL_free has to release it.
    int length = i2d_ECDSA_SIG(sig, &again);
    bool same = length > 0 && Bytes(again, again + length) == der;
    OPENSSL_free(again);
    ECDSA_SIG_free(sig);
    return same;
}

// A view, not a copy: the text must outlive its use. A temporary such as message + " " lasts until
// the end of the full expression, long enough for the call it is passed to.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first call for a directory makes the secret and later ones read it, so a test can get the
// very secret its store works with. std::get throws if that fails.
ServiceSecret SecretIn(const test::TempDir& dir) {
    return std::get<ServiceSecret>(ServiceSecret::OpenOrCreate(dir.path() / "secret"));
}

// Any nonzero digest would do: a Biometric key needs one, a Presence key must have all zeros.
Digest Fingers() {
    Digest digest;
    digest.fill(0x5a);
    return digest;
}

class KeyStoreTest : public ::testing::Test {
protected:
    test::TempDir state;
    KeyStore store{SecretIn(state), test::TpmSimulator::kTcti};
    const std::uint32_t uid = 1000;

    void SetUp() override {
        // Without a simulator the test body is skipped but TearDown still runs, which is why the
        // pointer is tested there again.
        if (!simulator) GTEST_SKIP() << *test::IsolateNetwork();
        // A test that ended early after stopping the simulator must not take the following ones
        // down with it.
        if (!simulator->running()) simulator->start();
    }
    void TearDown() override {
        if (simulator && simulator->running()) EXPECT_NOTHING_LOADED();
    }

    CreatedKey make(KeyKind kind = KeyKind::Presence) {
        Result<CreatedKey> key =
            store.create(uid, kind, kind == KeyKind::Biometric ? Fingers() : Digest{});
        // On failure the test is marked failed and gets an empty key, so its own assertions on the
        // key stop it instead of an exception from std::get.
        EXPECT_TRUE(std::holds_alternative<CreatedKey>(key));
        EXPECT_NOTHING_LOADED();
        return std::holds_alternative<CreatedKey>(key) ? std::get<CreatedKey>(key) : CreatedKey{};
    }

    // No value means that the store signed; otherwise the error is the reason it did not.
    std::optional<KeyError> signError(std::span<const std::uint8_t> token, std::uint32_t caller) {
        Result<Bytes> signature = store.sign(token, caller, AsBytes("message"));
        if (auto* error = std::get_if<KeyError>(&signature)) return *error;
        return std::nullopt;
    }
};

TEST_F(KeyStoreTest, KeysOfBothKindsSignWhatTheirPublicKeyVerifies) {
    for (KeyKind kind : {KeyKind::Presence, KeyKind::Biometric}) {
        CreatedKey key = make(kind);
        // An uncompressed P-256 point: one byte 0x04, then x and y of 32 bytes each. ASSERT,
        // because the next line reads the first byte.
        ASSERT_EQ(key.publicKey.size(), 65u);
        EXPECT_EQ(key.publicKey[0], 0x04);
        Result<KeyRecord> record = store.inspect(key.tokenData);
        ASSERT_TRUE(std::holds_alternative<KeyRecord>(record));
        EXPECT_EQ(std::get<KeyRecord>(record),
                  (KeyRecord{uid, kind, kind == KeyKind::Biometric ? Fingers() : Digest{}}));

        // ECDSA signatures differ from run to run, and DER drops leading zeros from r and s and
        // adds one when the top bit is set. Repeating gives those lengths a chance to occur.
        for (int i = 0; i < 20; ++i) {
            std::string message =
                R"({"purpose":"halvo.task-permission.v1","n":)" + std::to_string(i) + "}";
            Result<Bytes> signature = store.sign(key.tokenData, uid, AsBytes(message));
            ASSERT_TRUE(std::holds_alternative<Bytes>(signature)) << i;
            const Bytes& der = std::get<Bytes>(signature);
            EXPECT_TRUE(VerifiesWith(key.publicKey, AsBytes(message), der)) << i;
            // One space more must fail, or the check above would prove nothing about the message.
            EXPECT_FALSE(VerifiesWith(key.publicKey, AsBytes(message + " "), der)) << i;
            EXPECT_TRUE(IsStrictDer(der)) << i;
        }
        EXPECT_NOTHING_LOADED();
    }
}

TEST_F(KeyStoreTest, MakesNoKeyForARecordNoTokenMayHold) {
    // The digest has to fit the kind: Presence with a digest, Biometric without one, and the kind
    // 0 are refused alike.
    EXPECT_EQ(std::get<KeyError>(store.create(uid, KeyKind::Presence, Fingers())),
              KeyError::InvalidArgument);
    EXPECT_EQ(std::get<KeyError>(store.create(uid, KeyKind::Biometric, Digest{})),
              KeyError::InvalidArgument);
    EXPECT_EQ(std::get<KeyError>(store.create(uid, static_cast<KeyKind>(0), Digest{})),
              KeyError::InvalidArgument);
}

TEST_F(KeyStoreTest, TokenDataThatIsNotThisServicesAsMadeOpensNothing) {
    CreatedKey key = make(KeyKind::Biometric);
    const Bytes& token = key.tokenData;
    ASSERT_EQ(signError(token, uid), std::nullopt);

    test::TempDir otherState;
    KeyStore other{SecretIn(otherState), test::TpmSimulator::kTcti};
    EXPECT_EQ(std::get<KeyError>(other.inspect(token)), KeyError::InvalidToken);
    EXPECT_EQ(std::get<KeyError>(other.sign(token, uid, AsBytes("message"))),
              KeyError::InvalidToken);

    for (std::size_t i = 0; i < token.size(); ++i) {
        Bytes flipped = token;
        flipped[i] ^= 0x01;
        EXPECT_EQ(signError(flipped, uid), KeyError::InvalidToken) << "byte " << i;
        EXPECT_EQ(signError(std::span(token).first(i), uid), KeyError::InvalidToken)
            << "length " << i;
    }
    Bytes longer = token;
    longer.push_back(0);
    EXPECT_EQ(signError(longer, uid), KeyError::InvalidToken);

    // Refused before the TPM is asked: without it the answer is the same.
    simulator->stop();
    EXPECT_EQ(signError(token, uid + 1), KeyError::WrongUser);
    EXPECT_EQ(signError(token, 0), KeyError::WrongUser);
    EXPECT_EQ(signError(token, uid), KeyError::NoTpm);
    EXPECT_EQ(std::get<KeyError>(store.create(uid, KeyKind::Presence, Digest{})), KeyError::NoTpm);
    simulator->start();
    EXPECT_EQ(signError(token, uid), std::nullopt);
}

// A release build names a device; a simulator that listens where the loader's
// own search would have found it never stands in for a missing one.
TEST_F(KeyStoreTest, AMissingDeviceIsNoTpmWhileASimulatorListens) {
    CreatedKey key = make();
    ASSERT_TRUE(store.available());
    for (const char* tpm : {"device:/dev/halvo-no-such-tpm", ""}) {
        KeyStore named{SecretIn(state), tpm};
        EXPECT_FALSE(named.available()) << tpm;
        EXPECT_EQ(std::get<KeyError>(named.create(uid, KeyKind::Presence, Digest{})),
                  KeyError::NoTpm)
            << tpm;
        EXPECT_EQ(std::get<KeyError>(named.sign(key.tokenData, uid, AsBytes("message"))),
                  KeyError::NoTpm)
            << tpm;
    }
    EXPECT_TRUE(simulator->transientHandles().empty());
}

// Sealed by this service, but blobs the TPM does not load: the storage key
// and the session made for them are flushed all the same.
TEST_F(KeyStoreTest, BlobsTheTpmRefusesLeaveNothingLoaded) {
    ServiceSecret secret = SecretIn(state);
    TokenBody body = *Open(make().tokenData, secret.tokenMacKey());
    TokenBody other = *Open(make().tokenData, secret.tokenMacKey());

    TokenBody mixed = body;
    mixed.privateBlob = other.privateBlob;
    EXPECT_EQ(signError(*Seal(mixed, secret.tokenMacKey()), uid), KeyError::ForeignKey);
    EXPECT_NOTHING_LOADED();

    // Loads, but under another nonce the authValue is another.
    TokenBody renonced = body;
    renonced.nonce[0] ^= 1;
    EXPECT_EQ(signError(*Seal(renonced, secret.tokenMacKey()), uid), KeyError::ForeignKey);
    EXPECT_NOTHING_LOADED();

    simulator->replace();
    EXPECT_EQ(signError(*Seal(body, secret.tokenMacKey()), uid), KeyError::ForeignKey);
}

// A same-user program with the token data's blobs, as today's keys give it:
// it makes the storage key from the public template, loads the key under it
// and asks for a signature.
class Attacker {
public:
    Attacker() {
        EXPECT_EQ(Tss2_TctiLdr_Initialize(test::TpmSimulator::kTcti, &tcti_), TSS2_RC_SUCCESS);
        EXPECT_EQ(Esys_Initialize(&esys_, tcti_, nullptr), TSS2_RC_SUCCESS);
    }
    ~Attacker() {
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }

    TSS2_RC sign(const TokenBody& body, const TPM2B_AUTH& auth) {
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_PUBLIC storage{};
        // A primary key is derived from the hierarchy's seed and this template. With the same
        // template as the service's the TPM makes the same storage key again; one differing
        // attribute gives another key, and the load below fails.
        storage.publicArea.type = TPM2_ALG_ECC;
        storage.publicArea.nameAlg = TPM2_ALG_SHA256;
        storage.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                              TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                              TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA |
                                              TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
        TPMS_ECC_PARMS& ecc = storage.publicArea.parameters.eccDetail;
        ecc.symmetric = {TPM2_ALG_AES, {128}, {TPM2_ALG_CFB}};
        ecc.scheme.scheme = TPM2_ALG_NULL;
        ecc.curveID = TPM2_ECC_NIST_P256;
        ecc.kdf.scheme = TPM2_ALG_NULL;
        // Both buffers stay zero, but their size is part of the template: length 0 instead of 32
        // would derive a different key.
        storage.publicArea.unique.ecc.x.size = storage.publicArea.unique.ecc.y.size = 32;
        TPM2B_DATA outside{};
        TPML_PCR_SELECTION pcrs{};
        ESYS_TR primary = ESYS_TR_NONE, key = ESYS_TR_NONE;
        TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &sensitive, &storage, &outside, &pcrs,
                                        &primary, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, TSS2_RC_SUCCESS);
        rc = Esys_Load(esys_, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                       &body.privateBlob, &body.publicBlob, &key);
        EXPECT_EQ(rc, TSS2_RC_SUCCESS) << "the blobs load under the remade storage key";
        if (rc == TSS2_RC_SUCCESS) {
            // The value under test enters here: ESYS sends it as the password when Esys_Sign names
            // the key.
            Esys_TR_SetAuth(esys_, key, &auth);
            // What is signed does not matter, so the digest is 32 zero bytes. The null ticket says
            // the TPM did not hash it, which is enough for a signing key that is not restricted.
            TPM2B_DIGEST digest{32, {}};
            TPMT_SIG_SCHEME scheme{TPM2_ALG_ECDSA, {}};
            scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
            TPMT_TK_HASHCHECK validation{TPM2_ST_HASHCHECK, TPM2_RH_NULL, {}};
            TPMT_SIGNATURE* signature = nullptr;
            rc = Esys_Sign(esys_, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest,
                           &scheme, &validation, &signature);
            // Both handles are flushed whether or not signing worked, since the caller repeats
            // this many times and then expects an empty TPM. The flushes' results are not stored,
            // so rc remains the signature's.
            Esys_Free(signature);
            Esys_FlushContext(esys_, key);
        }
        Esys_FlushContext(esys_, primary);
        return rc;
    }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
};

// With session 1 at fault TPM2_RC_AUTH_FAIL, 0x08e, arrives as 0x98e; the mask 0xbf brings it back
// to 0x8e. BAD_AUTH, 0x0a2, is what a key exempt from the lockout count gives, so both are
// accepted.
bool IsAuthFailure(TSS2_RC rc) {
    // A format-one code names the failing session in its upper bits.
    TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK & (TPM2_RC_FMT1 | 0x3f);
    return code == TPM2_RC_BAD_AUTH || code == TPM2_RC_AUTH_FAIL;
}

TEST_F(KeyStoreTest, AProgramWithTheBlobsButNotTheAuthValueCannotSign) {
    ServiceSecret secret = SecretIn(state);
    CreatedKey key = make();
    TokenBody body = *Open(key.tokenData, secret.tokenMacKey());
    SecretBytes<32> authValue = secret.authValue(body.nonce);
    TPM2B_AUTH right{32, {}};
    std::copy(authValue.bytes.begin(), authValue.bytes.end(), right.buffer);

    struct Case {
        const char* name;
        TPM2B_AUTH auth;
    };
    // The copies of right are taken after it was filled. One then differs in the last bit of its
    // last byte, which a comparison of fewer than 32 bytes would miss; the other gets the value of
    // a nonce one bit away.
    TPM2B_AUTH empty{}, zeros{32, {}}, oneBitOff = right, otherNonce = right;
    oneBitOff.buffer[31] ^= 1;
    Digest nonce = body.nonce;
    nonce[0] ^= 1;
    SecretBytes<32> otherValue = secret.authValue(nonce);
    std::copy(otherValue.bytes.begin(), otherValue.bytes.end(), otherNonce.buffer);
    const Case cases[] = {{"an empty authorization", empty},
                          {"32 zero bytes", zeros},
                          {"one bit off", oneBitOff},
                          {"another nonce's value", otherNonce}};

    Attacker attacker;
    // With the right value the same steps succeed, so the failures below come from the
    // authorization and not from a wrong template or blob.
    EXPECT_EQ(attacker.sign(body, right), TSS2_RC_SUCCESS) << "the attack itself works";
    // Three rounds of four cases make 12 wrong tries before the service signs once more at the
    // end.
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            TSS2_RC rc = attacker.sign(body, c.auth);
            EXPECT_TRUE(IsAuthFailure(rc)) << c.name << ": 0x" << std::hex << rc;
        }
    EXPECT_NOTHING_LOADED();
    // Wrong tries lock nothing out of the service.
    EXPECT_EQ(signError(key.tokenData, uid), std::nullopt);
}

} // namespace
} // namespace halvo::key_service
