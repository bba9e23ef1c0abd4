/*
 * Makes ECDSA P-256 keys under a TPM 2.0 and signs with them, leaving no key on the TPM between
 * calls: the key's blobs travel in the sealed token data the caller holds. A request on an
 * existing key first opens the token and compares the user, then hands its TPM work to Attempt,
 * which runs it on a fresh connection and repeats it while the TPM is busy. The work finds or
 * derives the storage key and loads the caller's key under it; signing also starts a salted
 * session. Handles release what they hold before the connection they point into closes.
 */
#include "KeyStore.h"

#include <chrono>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <random>
#include <thread>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>
#include <utility>

namespace halvo::key_service {

namespace {

// Where a storage key made by the machine's owner lives, if there is one.
constexpr TPM2_HANDLE kStorageKeyHandle = 0x81000001;

// Used both to derive the storage key and to recognise a persistent one. The attributes are part
// of what a primary key is derived from, so changing one yields another parent, under which keys
// made earlier no longer load. RESTRICTED with DECRYPT is what lets the key be a parent at all.
constexpr TPMA_OBJECT kStorageAttributes =
    TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;

// One connection to the TPM, closed when destroyed.
class Connection {
public:
    static std::unique_ptr<Connection> Open(const std::string& configuration) {
        // Empty would let the loader search, down to a simulator on localhost.
        if (configuration.empty()) return nullptr;
        TSS2_TCTI_CONTEXT* tcti = nullptr;
        if (Tss2_TctiLdr_Initialize(configuration.c_str(), &tcti) != TSS2_RC_SUCCESS)
            return nullptr;
        ESYS_CONTEXT* esys = nullptr;
        // ESYS does not take over a TCTI passed to it, so the one already opened has to be
        // finalized here when ESYS fails to start.
        if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
            Tss2_TctiLdr_Finalize(&tcti);
            return nullptr;
        }
        // The constructor is private, which rules out std::make_unique.
        return std::unique_ptr<Connection>(new Connection(tcti, esys));
    }
    ~Connection() {
        // ESYS goes first because it still refers to the TCTI underneath it.
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }
    // A copy would finalize both contexts a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ESYS_CONTEXT* esys() const { return esys_; }

    // Whether a call succeeded; a failure is remembered as the TPM being
    // busy with others (its slots full, say), gone, or failing.
    bool ok(TSS2_RC rc) { return remember(rc, false); }
    // The same for a command on a caller's key, where some failures say the
    // key is not one of this TPM: its integrity or binding to the parent
    // fails, as for a key of another TPM or of this one before a clear.
    bool keyOk(TSS2_RC rc) { return remember(rc, true); }
    bool busy() const { return busy_; }
    KeyError failure() const { return failure_; }

private:
    // Sorts a return code into the failure that Attempt reports, and returns whether the call
    // succeeded. A success leaves an earlier failure in place, while a new failure replaces it, so
    // failure() tells of the last call that went wrong.
    bool remember(TSS2_RC rc, bool onKey) {
        if (rc == TSS2_RC_SUCCESS) return true;
        busy_ = false;
        failure_ = KeyError::NoTpm;
        // Codes from the TSS's own layers, such as a lost connection, are not the TPM's answer and
        // stay NoTpm.
        if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return false;
        // Format-one codes carry the number of the parameter, handle or session at fault in their
        // other bits. TPM2_RC_INTEGRITY is 0x09F and arrives as 0x1DF for parameter 1; masked with
        // 0x0BF it is 0x09F again.
        if ((rc & TPM2_RC_FMT1) != 0) {
            // The parameter, handle or session number aside.
            if (onKey && IsForeignKeyCode(rc & (TPM2_RC_FMT1 | 0x3F)))
                failure_ = KeyError::ForeignKey;
            return false;
        }
        // These codes carry no such number, so they are compared whole. The ones listed are
        // conditions that may pass, and they are what makes Attempt try again.
        switch (rc) {
        case TPM2_RC_OBJECT_MEMORY:
        case TPM2_RC_SESSION_MEMORY:
        case TPM2_RC_MEMORY:
        case TPM2_RC_OBJECT_HANDLES:
        case TPM2_RC_SESSION_HANDLES:
        case TPM2_RC_RETRY:
        case TPM2_RC_YIELDED:
        case TPM2_RC_TESTING:
        case TPM2_RC_CANCELED:
        case TPM2_RC_NV_RATE:
        case TPM2_RC_LOCKOUT:
            failure_ = KeyError::Busy, busy_ = true;
            break;
        default:
            break;
        }
        return false;
    }

    // Expects a code already stripped of its parameter, handle or session number; with the number
    // left in, no case would match.
    static bool IsForeignKeyCode(TSS2_RC code) {
        switch (code) {
        case TPM2_RC_INTEGRITY:
        case TPM2_RC_BINDING:
        case TPM2_RC_AUTH_FAIL:
        case TPM2_RC_BAD_AUTH:
        case TPM2_RC_KEY:
        case TPM2_RC_KEY_SIZE:
        case TPM2_RC_TYPE:
        case TPM2_RC_ATTRIBUTES:
        case TPM2_RC_HASH:
        case TPM2_RC_SCHEME:
        case TPM2_RC_CURVE:
        case TPM2_RC_ECC_POINT:
        case TPM2_RC_ASYMMETRIC:
        case TPM2_RC_SYMMETRIC:
        case TPM2_RC_SIZE:
        case TPM2_RC_VALUE:
            return true;
        default:
            return false;
        }
    }

    Connection(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
    TSS2_TCTI_CONTEXT* tcti_;
    ESYS_CONTEXT* esys_;
    bool busy_ = false;
    KeyError failure_ = KeyError::NoTpm;
};

// Runs `work` on a fresh connection; work that found the TPM's slots full is
// run again, once everything it loaded is flushed, for a short while.
template <class T, class Work> Result<T> Attempt(const std::string& tpmConfiguration, Work work) {
    using Clock = std::chrono::steady_clock;
    // The time is looked at after a failed attempt, so the work runs at least once and the last
    // attempt may end later than five seconds from now.
    auto until = Clock::now() + std::chrono::seconds(5);
    std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    for (;;) {
        auto tpm = Connection::Open(tpmConfiguration);
        if (!tpm) return KeyError::NoTpm;
        // Work reports failure by an empty result and leaves the reason in the connection. If it
        // returns empty with no failed call recorded, as Sign does for a signature of another
        // algorithm, the caller gets the initial NoTpm.
        std::optional<T> result = work(*tpm);
        if (result) return std::move(*result);
        if (!tpm->busy() || Clock::now() > until) return tpm->failure();
        // Closed before the pause, so that this call does not hold the TPM's connection while it
        // waits for others to finish.
        tpm.reset();
        // jitter() % 40 is 0 to 39, which makes the pause 5 to 44 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter() % 40));
    }
}

// An object or session the TPM holds for this connection: a transient one is
// flushed, a persistent one only forgotten.
class Handle {
public:
    // Takes over the handle but only borrows the ESYS context, so it must be destroyed before its
    // Connection. Work passed to Attempt satisfies this by keeping its handles in local variables.
    Handle(ESYS_CONTEXT* esys, ESYS_TR handle, bool transient)
        : esys_(esys), handle_(handle), transient_(transient) {}
    ~Handle() {
        if (handle_ == ESYS_TR_NONE) return;
        if (transient_)
            Esys_FlushContext(esys_, handle_);
        else
            Esys_TR_Close(esys_, &handle_);
    }
    // Leaves ESYS_TR_NONE behind, which the destructor skips, so an object is flushed once however
    // often its handle is moved.
    Handle(Handle&& other) noexcept
        : esys_(other.esys_), handle_(std::exchange(other.handle_, ESYS_TR_NONE)),
          transient_(other.transient_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;

    ESYS_TR get() const { return handle_; }

private:
    ESYS_CONTEXT* esys_;
    ESYS_TR handle_;
    bool transient_;
};

// ESYS allocates its output structures itself, and they go back through Esys_Free.
template <class T> struct EsysFree {
    void operator()(T* p) const { Esys_Free(p); }
};
template <class T> using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// The standard ECC P-256 storage-key template, with a zero-filled unique field
// so that the same TPM always derives the same key.
TPM2B_PUBLIC StorageKeyTemplate() {
    TPM2B_PUBLIC t = EccP256Template(kStorageAttributes);
    TPMS_ECC_PARMS& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    // The unique field is part of the derivation, its length included: 32 zero bytes, the length
    // of a P-256 coordinate, and an empty field give different keys.
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
    return t;
}

// The persistent handle may hold a key of some other form, which would not serve as the parent
// expected here.
bool IsStorageKey(const TPMT_PUBLIC& area) {
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    // The type is tested first, so the ECC member of the parameter union is read only for an ECC
    // key.
    return area.type == TPM2_ALG_ECC && area.nameAlg == TPM2_ALG_SHA256 &&
           area.objectAttributes == kStorageAttributes && ecc.symmetric.algorithm == TPM2_ALG_AES &&
           ecc.symmetric.keyBits.aes == 128 && ecc.symmetric.mode.aes == TPM2_ALG_CFB &&
           ecc.curveID == TPM2_ECC_NIST_P256;
}

// Prefers the persistent key and otherwise derives the primary one. Failures on the persistent
// path are not recorded in the connection, because a machine without such a key is normal and the
// derivation below decides the outcome.
std::optional<Handle> StorageKey(Connection& tpm) {
    ESYS_CONTEXT* esys = tpm.esys();
    ESYS_TR persistent = ESYS_TR_NONE;
    if (Esys_TR_FromTPMPublic(esys, kStorageKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              &persistent) == TSS2_RC_SUCCESS) {
        Handle handle(esys, persistent, false);
        TPM2B_PUBLIC* raw = nullptr;
        TSS2_RC rc = Esys_ReadPublic(esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &raw, nullptr, nullptr);
        // Owned before the return code is looked at, so that both outcomes free it.
        EsysPtr<TPM2B_PUBLIC> area(raw);
        if (rc == TSS2_RC_SUCCESS && IsStorageKey(area->publicArea)) return handle;
    }

    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC storageTemplate = StorageKeyTemplate();
    TPM2B_DATA outsideInfo{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    // No owner authorization is set on the hierarchy beforehand, so this works only where the
    // owner hierarchy has none.
    if (!tpm.ok(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                   ESYS_TR_NONE, &sensitive, &storageTemplate, &outsideInfo, &pcrs,
                                   &primary, nullptr, nullptr, nullptr, nullptr)))
        return std::nullopt;
    return Handle(esys, primary, true);
}

// An HMAC session salted to the storage key, so that its session key, and
// with it what the authValue keys, is the TPM's and the service's alone.
std::optional<Handle> SaltedSession(Connection& tpm, const Handle& storageKey,
                                    TPMA_SESSION attributes) {
    // The cipher the session uses for parameter encryption; it takes effect only for commands
    // whose session attributes ask for it.
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    if (!tpm.ok(Esys_StartAuthSession(tpm.esys(), storageKey.get(), ESYS_TR_NONE, ESYS_TR_NONE,
                                      ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric,
                                      TPM2_ALG_SHA256, &session)))
        return std::nullopt;
    // Owned before the attributes are set, so that a failure there still flushes the session.
    Handle handle(tpm.esys(), session, true);
    // Without CONTINUESESSION the TPM would end the session with the first command that succeeds,
    // and the Handle would then flush one that is gone. The mask 0xff sets all attribute bits, not
    // just those given.
    if (!tpm.ok(Esys_TRSess_SetAttributes(tpm.esys(), session,
                                          attributes | TPMA_SESSION_CONTINUESESSION, 0xff)))
        return std::nullopt;
    return handle;
}

std::optional<TPM2B_DIGEST> Sha256(std::span<const std::uint8_t> message) {
    TPM2B_DIGEST digest{};
    unsigned int size = 0;
    if (EVP_Digest(message.data(), message.size(), digest.buffer, &size, EVP_sha256(), nullptr) !=
            1 ||
        size != 32)
        return std::nullopt;
    digest.size = static_cast<UINT16>(size);
    return digest;
}

// The result is a plain copy of the secret, which the caller has to wipe after use.
TPM2B_AUTH AuthOf(const SecretBytes<32>& value) {
    TPM2B_AUTH auth{};
    auth.size = static_cast<UINT16>(value.size());
    std::copy(value.bytes.begin(), value.bytes.end(), auth.buffer);
    return auth;
}

struct Blobs {
    TPM2B_PUBLIC publicBlob;
    TPM2B_PRIVATE privateBlob;
};

// Makes a key and returns its two blobs; the key itself is not loaded. The one session both
// authorizes the use of the parent and encrypts the new authValue on its way to the TPM.
std::optional<Blobs> Create(Connection& tpm, const SecretBytes<32>& authValue) {
    std::optional<Handle> parent = StorageKey(tpm);
    if (!parent) return std::nullopt;
    // The authValue goes to the TPM encrypted, as the command's first parameter.
    std::optional<Handle> session = SaltedSession(tpm, *parent, TPMA_SESSION_DECRYPT);
    if (!session) return std::nullopt;
    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.userAuth = AuthOf(authValue);
    TPM2B_PUBLIC keyTemplate = KeyTemplate();
    TPM2B_DATA outsideInfo{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* privateBlob = nullptr;
    TPM2B_PUBLIC* publicBlob = nullptr;
    bool made = tpm.ok(Esys_Create(tpm.esys(), parent->get(), session->get(), ESYS_TR_NONE,
                                   ESYS_TR_NONE, &sensitive, &keyTemplate, &outsideInfo, &pcrs,
                                   &privateBlob, &publicBlob, nullptr, nullptr, nullptr));
    // Wiped before the outcome is looked at, so that a failed call leaves no copy here either.
    explicit_bzero(&sensitive, sizeof sensitive);
    EsysPtr<TPM2B_PRIVATE> ownedPrivateBlob(privateBlob);
    EsysPtr<TPM2B_PUBLIC> ownedPublic(publicBlob);
    if (!made) return std::nullopt;
    return Blobs{*ownedPublic, *ownedPrivateBlob};
}

// Whether the key's blobs load under this TPM's storage key: a key of
// another TPM, or of one cleared since, does not.
std::optional<bool> Loads(Connection& tpm, const TokenBody& body) {
    std::optional<Handle> parent = StorageKey(tpm);
    if (!parent) return std::nullopt;
    TPM2B_PRIVATE privateBlob = body.privateBlob;
    TPM2B_PUBLIC publicBlob = body.publicBlob;
    ESYS_TR loaded = ESYS_TR_NONE;
    // A password session is enough, as loading sends no secret; the private blob is already
    // encrypted by its parent.
    if (!tpm.keyOk(Esys_Load(tpm.esys(), parent->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, &privateBlob, &publicBlob, &loaded)))
        return std::nullopt;
    // Held just to be flushed on return. The answer is true or empty, never false: the reason for
    // a failed load is in the connection.
    Handle key(tpm.esys(), loaded, true);
    return true;
}

// Loads the key, starts a salted session and signs the digest with it. Locals are destroyed in
// reverse order, so the session is flushed first, then the key, then its parent.
std::optional<Bytes> Sign(Connection& tpm, const TokenBody& body, const SecretBytes<32>& authValue,
                          const TPM2B_DIGEST& digest) {
    std::optional<Handle> parent = StorageKey(tpm);
    if (!parent) return std::nullopt;
    ESYS_TR loaded = ESYS_TR_NONE;
    if (!tpm.keyOk(Esys_Load(tpm.esys(), parent->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, &body.privateBlob, &body.publicBlob, &loaded)))
        return std::nullopt;
    Handle key(tpm.esys(), loaded, true);
    // No encryption attribute is asked for, since neither digest nor signature is secret. The
    // authValue is not sent: it keys the HMAC over the command.
    std::optional<Handle> session = SaltedSession(tpm, *parent, 0);
    if (!session) return std::nullopt;
    TPM2B_AUTH auth = AuthOf(authValue);
    // ESYS computes that HMAC from the value set here, so this must come before Esys_Sign.
    bool authorized = tpm.ok(Esys_TR_SetAuth(tpm.esys(), key.get(), &auth));
    explicit_bzero(&auth, sizeof auth);
    if (!authorized) return std::nullopt;

    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // An empty ticket of the null hierarchy says the digest was not computed by the TPM, which it
    // accepts for signing keys that are not restricted.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    bool signed_ = tpm.keyOk(Esys_Sign(tpm.esys(), key.get(), session->get(), ESYS_TR_NONE,
                                       ESYS_TR_NONE, &digest, &scheme, &validation, &raw));
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    if (!signed_ || signature->sigAlg != TPM2_ALG_ECDSA) return std::nullopt;
    const TPMS_SIGNATURE_ECDSA& ecdsa = signature->signature.ecdsa;
    return DerSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                        {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

} // namespace

// The variable is set for the whole process and replaces a TSS2_LOG that is already there.
KeyStore::KeyStore(ServiceSecret secret, std::string tpm)
    : secret_(std::move(secret)), tpm_(std::move(tpm)) {
    // The TSS libraries report failures on standard error; a missing TPM is
    // an answer here, not a fault.
    ::setenv("TSS2_LOG", "all+NONE", 1);
}

// Draws a nonce, derives the key's authValue from it, has the TPM make the key and seals record,
// nonce and blobs into the token. The nonce must travel in the token, because sign derives the
// same authValue from it again.
Result<CreatedKey> KeyStore::create(std::uint32_t uid, KeyKind kind, const Digest& fingersDigest) {
    TokenBody body;
    body.record = {uid, kind, fingersDigest};
    if (!IsValidRecord(body.record)) return KeyError::InvalidArgument;
    if (RAND_bytes(body.nonce.data(), static_cast<int>(body.nonce.size())) != 1)
        return KeyError::NoTpm;
    SecretBytes<32> authValue = secret_.authValue(body.nonce);
    Result<Blobs> blobs =
        Attempt<Blobs>(tpm_, [&](Connection& tpm) { return Create(tpm, authValue); });
    if (auto* error = std::get_if<KeyError>(&blobs)) return *error;
    body.publicBlob = std::get<Blobs>(blobs).publicBlob;
    body.privateBlob = std::get<Blobs>(blobs).privateBlob;
    std::optional<Bytes> token = Seal(body, secret_.tokenMacKey());
    std::optional<Bytes> point = UncompressedPoint(body.publicBlob);
    // Must follow Seal, which still needs the blob.
    explicit_bzero(&body.privateBlob, sizeof body.privateBlob);
    if (!token || !point) return KeyError::NoTpm; // a key of another form than asked
    return CreatedKey{std::move(*token), std::move(*point)};
}

// The user is compared only after the token has been opened, so the uid is one this service
// sealed. The digest and the authValue are computed once and shared by all attempts.
Result<Bytes> KeyStore::sign(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid,
                             std::span<const std::uint8_t> message) {
    std::optional<TokenBody> body = Open(tokenData, secret_.tokenMacKey());
    if (!body) return KeyError::InvalidToken;
    if (body->record.uid != callerUid) return KeyError::WrongUser;
    std::optional<TPM2B_DIGEST> digest = Sha256(message);
    if (!digest) return KeyError::NoTpm;
    SecretBytes<32> authValue = secret_.authValue(body->nonce);
    return Attempt<Bytes>(tpm_,
                          [&](Connection& tpm) { return Sign(tpm, *body, authValue, *digest); });
}

// Reads the point from the token, not from the TPM, but returns it only after the blobs have
// loaded there.
Result<Bytes> KeyStore::open(std::span<const std::uint8_t> tokenData, std::uint32_t callerUid) {
    std::optional<TokenBody> body = Open(tokenData, secret_.tokenMacKey());
    if (!body) return KeyError::InvalidToken;
    if (body->record.uid != callerUid) return KeyError::WrongUser;
    Result<bool> loads = Attempt<bool>(tpm_, [&](Connection& tpm) { return Loads(tpm, *body); });
    if (auto* error = std::get_if<KeyError>(&loads)) return *error;
    std::optional<Bytes> point = UncompressedPoint(body->publicBlob);
    if (!point) return KeyError::InvalidToken;
    return std::move(*point);
}

// Goes through the same retries as a real request, so on a busy TPM it may take about five seconds
// before it answers false.
bool KeyStore::available() {
    Result<bool> reached = Attempt<bool>(tpm_, [](Connection& tpm) -> std::optional<bool> {
        if (!StorageKey(tpm)) return std::nullopt;
        return true;
    });
    return std::holds_alternative<bool>(reached);
}

// Works without the TPM and does not look at whose key it is; comparing the uid is left to the
// caller.
Result<KeyRecord> KeyStore::inspect(std::span<const std::uint8_t> tokenData) const {
    std::optional<TokenBody> body = Open(tokenData, secret_.tokenMacKey());
    if (!body) return KeyError::InvalidToken;
    return body->record;
}

} // namespace halvo::key_service
