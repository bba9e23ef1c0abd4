/*
 * Creates, reloads and signs with P-256 keys in a TPM through the TSS ESYS library. Work on the
 * TPM runs inside Attempt, which opens a Connection and hands it to an operation; the operation
 * gets the storage key, creates or loads the approval key beneath it, and lets Handle release what
 * it holds. No approval key stays loaded between calls, so TpmPrivateKey carries the blobs and
 * each signature loads them anew. The confirmation kind travels with the blobs, and
 * createSignature has it satisfied before it signs.
 */
#include "TpmKeys.h"

#include "TokenData.h"

#include <chrono>
#include <cstdlib>
#include <openssl/evp.h>
#include <random>
#include <thread>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>
#include <utility>

namespace halvo::keychain::tpm {

namespace {

// Where a storage key made by the machine's owner lives, if there is one.
constexpr TPM2_HANDLE kStorageKeyHandle = 0x81000001;

// Restricted together with decrypt is what makes a TPM key usable as a parent. IsStorageKey
// compares this set for equality, so a change here also changes which persistent keys are
// accepted.
constexpr TPMA_OBJECT kStorageAttributes =
    TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;

// These must keep satisfying IsApprovalKey in the token data code: sign set, decrypt and
// restricted clear. Otherwise a newly made key could be stored but not decoded again. The two
// fixed attributes keep the key from being duplicated to another parent or TPM.
constexpr TPMA_OBJECT kApprovalKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                               TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                               TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;

struct TpmAccessControl final : AccessControl {
    Confirmation kind = Confirmation::None;
};

// The context is null for a key from createRandomKey and may be null for a reloaded one;
// createSignature then asks for a new context.
struct TpmPrivateKey final : PrivateKey {
    KeyBlobs blobs;
    std::shared_ptr<AuthenticationContext> context;
};

struct TpmPublicKey final : PublicKey {
    Bytes point;
};

// One connection to the TPM, closed when destroyed.
class Connection {
public:
    static std::unique_ptr<Connection> Open() {
        TSS2_TCTI_CONTEXT* tcti = nullptr;
        if (Tss2_TctiLdr_Initialize(nullptr, &tcti) != TSS2_RC_SUCCESS) return nullptr;
        ESYS_CONTEXT* esys = nullptr;
        // ESYS does not take ownership of a TCTI passed in by the caller, so it is finalized here
        // by hand.
        if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
            Tss2_TctiLdr_Finalize(&tcti);
            return nullptr;
        }
        return std::unique_ptr<Connection>(new Connection(tcti, esys));
    }
    ~Connection() {
        // ESYS talks through the TCTI, so it has to be finalized first.
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ESYS_CONTEXT* esys() const { return esys_; }

    // Whether a call succeeded; remembers whether it failed only because the
    // TPM was busy with others (its object or session slots full, say).
    bool ok(TSS2_RC rc) {
        // The layer bits tell which part of the TSS stack reported the code. With them masked off,
        // a full TPM is recognized whether the TPM or a resource manager says so. Success is still
        // judged on the whole value.
        TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
        // Overwritten by each call, so busy() speaks only of the last result passed to ok.
        busy_ = code == TPM2_RC_OBJECT_MEMORY || code == TPM2_RC_SESSION_MEMORY ||
                code == TPM2_RC_MEMORY || code == TPM2_RC_OBJECT_HANDLES ||
                code == TPM2_RC_SESSION_HANDLES || code == TPM2_RC_RETRY ||
                code == TPM2_RC_YIELDED || code == TPM2_RC_TESTING || code == TPM2_RC_CANCELED;
        return rc == TSS2_RC_SUCCESS;
    }
    bool busy() const { return busy_; }

private:
    Connection(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
    TSS2_TCTI_CONTEXT* tcti_;
    ESYS_CONTEXT* esys_;
    bool busy_ = false;
};

// Runs `operation` on a fresh connection. Without a resource manager, brokers
// running at once share the TPM's few object slots: a call that found them
// full is run again, once everything it loaded is flushed, for a short while.
template <class Operation>
auto Attempt(Operation operation) -> decltype(operation(std::declval<Connection&>())) {
    using Clock = std::chrono::steady_clock;
    // The limit is looked at after an attempt, not during one, so a slow last attempt may end
    // later than five seconds.
    auto until = Clock::now() + std::chrono::seconds(5);
    // Seeding with the process id gives brokers started together different pauses, between 5 and
    // 44 ms, so they don't keep colliding.
    std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    for (;;) {
        auto tpm = Connection::Open();
        // An empty result, nullopt or false, also stands for a TPM that can't be reached; callers
        // can't tell the two apart.
        if (!tpm) return {};
        // The result outlives the connection, so an operation must return plain values and not a
        // Handle, whose destructor would then use a finalized ESYS context.
        auto result = operation(*tpm);
        if (result || !tpm->busy() || Clock::now() > until) return result;
        // Closed before the pause, so this process holds no connection while the others finish.
        tpm.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter() % 40));
    }
}

// An object the TPM holds for this connection: a transient one is flushed, a
// persistent one only forgotten.
class Handle {
public:
    // Keeps a bare ESYS pointer, so a Handle must be destroyed before the Connection it came from.
    Handle(ESYS_CONTEXT* esys, ESYS_TR handle, bool transient)
        : esys_(esys), handle_(handle), transient_(transient) {}
    ~Handle() {
        if (handle_ == ESYS_TR_NONE) return;
        if (transient_)
            Esys_FlushContext(esys_, handle_);
        else
            Esys_TR_Close(esys_, &handle_);
    }
    // The source is left with ESYS_TR_NONE, which the destructor skips, so an object returned
    // through std::optional is released exactly once.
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

template <class T> struct EsysFree {
    void operator()(T* p) const { Esys_Free(p); }
};
// ESYS allocates its output structures itself, and they have to go back through Esys_Free.
template <class T> using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// An ECC P-256 object with SHA-256 names; the callers fill in the rest.
TPM2B_PUBLIC EccTemplate(TPMA_OBJECT attributes) {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = attributes;
    t.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    t.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

// The standard ECC P-256 storage-key template, with a zero-filled unique field
// so that the same TPM always derives the same key.
TPM2B_PUBLIC StorageKeyTemplate() {
    TPM2B_PUBLIC t = EccTemplate(kStorageAttributes);
    TPMS_ECC_PARMS& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
    return t;
}

// The unique field is not compared: in a finished key it holds that key's own public point, not
// the template's zeros.
bool IsStorageKey(const TPMT_PUBLIC& area) {
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    return area.type == TPM2_ALG_ECC && area.nameAlg == TPM2_ALG_SHA256 &&
           area.objectAttributes == kStorageAttributes && ecc.symmetric.algorithm == TPM2_ALG_AES &&
           ecc.symmetric.keyBits.aes == 128 && ecc.symmetric.mode.aes == TPM2_ALG_CFB &&
           ecc.curveID == TPM2_ECC_NIST_P256;
}

TPM2B_PUBLIC ApprovalKeyTemplate() {
    TPM2B_PUBLIC t = EccTemplate(kApprovalKeyAttributes);
    TPMS_ECC_PARMS& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    return t;
}

// Uses the owner's persistent key if it has the expected shape, else derives a transient primary
// key. A blob loads only beneath the parent it was created under, so creating, reloading and
// signing must all get their parent here.
std::optional<Handle> StorageKey(Connection& tpm) {
    ESYS_CONTEXT* esys = tpm.esys();
    ESYS_TR persistent = ESYS_TR_NONE;
    // The two lookups bypass ok() because their failure is not final: it leads to the primary key
    // below, whose result decides whether Attempt tries again.
    if (Esys_TR_FromTPMPublic(esys, kStorageKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              &persistent) == TSS2_RC_SUCCESS) {
        Handle handle(esys, persistent, false);
        TPM2B_PUBLIC* raw = nullptr;
        TSS2_RC rc = Esys_ReadPublic(esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &raw, nullptr, nullptr);
        EsysPtr<TPM2B_PUBLIC> area(raw);
        if (rc == TSS2_RC_SUCCESS && IsStorageKey(area->publicArea)) return handle;
    }

    // Everything left zeroed here means empty: no auth value, no outside data, no PCRs. No
    // password is set on the ESYS context either, so the call needs an owner hierarchy whose
    // authorization is empty.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC storageTemplate = StorageKeyTemplate();
    TPM2B_DATA outsideInfo{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    if (!tpm.ok(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                   ESYS_TR_NONE, &sensitive, &storageTemplate, &outsideInfo, &pcrs,
                                   &primary, nullptr, nullptr, nullptr, nullptr)))
        return std::nullopt;
    return Handle(esys, primary, true);
}

// The TPM checks the private part against the parent while loading, so a damaged blob, or one made
// under another parent, fails here.
std::optional<Handle> Load(Connection& tpm, const Handle& parent, const KeyBlobs& blobs) {
    ESYS_TR key = ESYS_TR_NONE;
    if (!tpm.ok(Esys_Load(tpm.esys(), parent.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                          &blobs.privatePart, &blobs.publicPart, &key)))
        return std::nullopt;
    return Handle(tpm.esys(), key, true);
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

// The handles are released in reverse order on every way out, the key before its parent, and both
// while the connection is still open.
std::optional<Bytes> Sign(Connection& tpm, const KeyBlobs& blobs, const TPM2B_DIGEST& digest) {
    std::optional<Handle> parent = StorageKey(tpm);
    if (!parent) return std::nullopt;
    std::optional<Handle> key = Load(tpm, *parent, blobs);
    if (!key) return std::nullopt;

    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // A ticket for the null hierarchy says that the TPM did not compute this digest itself. It
    // accepts that because the approval key is not restricted.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    bool signed_ = tpm.ok(Esys_Sign(tpm.esys(), key->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &digest, &scheme, &validation, &raw));
    // Takes ownership before the result is checked. The pointer is null after a failure, so
    // signed_ has to be tested before the signature is read.
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    if (!signed_ || signature->sigAlg != TPM2_ALG_ECDSA) return std::nullopt;
    const TPMS_SIGNATURE_ECDSA& ecdsa = signature->signature.ecdsa;
    return DerSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                        {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

// Returns only the blobs: Esys_Create does not load the new key, so the parent is all that takes
// up an object slot here.
std::optional<KeyBlobs> Create(Connection& tpm, Confirmation kind) {
    std::optional<Handle> parent = StorageKey(tpm);
    if (!parent) return std::nullopt;
    // Left empty, this gives the key an empty auth value, which is why Load and Sign can use
    // ESYS_TR_PASSWORD without setting one.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC keyTemplate = ApprovalKeyTemplate();
    TPM2B_DATA outsideInfo{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* privatePart = nullptr;
    TPM2B_PUBLIC* publicPart = nullptr;
    bool made = tpm.ok(Esys_Create(tpm.esys(), parent->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                   ESYS_TR_NONE, &sensitive, &keyTemplate, &outsideInfo, &pcrs,
                                   &privatePart, &publicPart, nullptr, nullptr, nullptr));
    EsysPtr<TPM2B_PRIVATE> ownedPrivate(privatePart);
    EsysPtr<TPM2B_PUBLIC> ownedPublic(publicPart);
    if (!made) return std::nullopt;
    KeyBlobs blobs;
    blobs.kind = kind;
    blobs.privatePart = *ownedPrivate;
    blobs.publicPart = *ownedPublic;
    return blobs;
}

// Any kind but biometry maps to the broader policy; createSignature has turned None away before it
// asks.
Policy PolicyFor(Confirmation kind) {
    return kind == Confirmation::Biometry ? Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics
                                          : Policy::LAPolicyDeviceOwnerAuthentication;
}

} // namespace

TpmKeys::TpmKeys(Authentication& authentication) : authentication_(authentication) {
    // The TSS libraries report failures on standard error, which the broker
    // never writes to; a missing TPM is an answer here, not a fault.
    ::setenv("TSS2_LOG", "all+NONE", 1);
}

// The flags are compared as a whole, so a combination of both yields null rather than one of the
// two rules.
std::unique_ptr<AccessControl> TpmKeys::createAccessControl(std::uint32_t flags) {
    auto access = std::make_unique<TpmAccessControl>();
    if (flags == kSecAccessControlBiometryCurrentSet)
        access->kind = Confirmation::Biometry;
    else if (flags == kSecAccessControlUserPresence)
        access->kind = Confirmation::Presence;
    else
        return nullptr;
    return access;
}

std::unique_ptr<PrivateKey> TpmKeys::createRandomKey(const KeyAttributes& attributes) {
    // Without access control of this class the kind stays None. Such a key can be created, which
    // shows that the TPM works, but tokenData gives nothing for it.
    Confirmation kind = Confirmation::None;
    if (auto* access = dynamic_cast<const TpmAccessControl*>(attributes.accessControl))
        kind = access->kind;
    std::optional<KeyBlobs> blobs = Attempt([kind](Connection& tpm) { return Create(tpm, kind); });
    if (!blobs) return nullptr;
    auto key = std::make_unique<TpmPrivateKey>();
    key->blobs = *blobs;
    return key;
}

std::optional<Bytes> TpmKeys::tokenData(const PrivateKey& key) {
    // The cast is to a reference, so a key made by another Keys implementation throws
    // std::bad_cast instead of being misread.
    return EncodeTokenData(dynamic_cast<const TpmPrivateKey&>(key).blobs);
}

std::unique_ptr<PrivateKey>
TpmKeys::createWithTokenData(std::span<const std::uint8_t> tokenData,
                             std::shared_ptr<AuthenticationContext> context) {
    // Decoded first, so malformed data is refused without opening a connection.
    std::optional<KeyBlobs> blobs = DecodeTokenData(tokenData);
    if (!blobs) return nullptr;
    // Only the TPM that made the key loads it.
    bool loads = Attempt([&blobs](Connection& tpm) {
        // A trial load: both objects are flushed again before the lambda returns, and only the yes
        // or no is kept.
        std::optional<Handle> parent = StorageKey(tpm);
        return parent && Load(tpm, *parent, *blobs);
    });
    if (!loads) return nullptr;
    auto key = std::make_unique<TpmPrivateKey>();
    key->blobs = *blobs;
    key->context = std::move(context);
    return key;
}

std::unique_ptr<PublicKey> TpmKeys::copyPublicKey(const PrivateKey& key) {
    // Works from the stored public part alone, so no TPM is needed.
    std::optional<Bytes> point =
        UncompressedPoint(dynamic_cast<const TpmPrivateKey&>(key).blobs.publicPart);
    if (!point) return nullptr;
    auto publicKey = std::make_unique<TpmPublicKey>();
    publicKey->point = std::move(*point);
    return publicKey;
}

std::optional<Bytes> TpmKeys::externalRepresentation(const PublicKey& key) {
    return dynamic_cast<const TpmPublicKey&>(key).point;
}

SignatureResult TpmKeys::createSignature(const PrivateKey& privateKey,
                                         std::span<const std::uint8_t> message) {
    const auto& key = dynamic_cast<const TpmPrivateKey&>(privateKey);
    // A key without a usage rule is the hardware check's; it never signs.
    if (key.blobs.kind == Confirmation::None) return {std::nullopt, PlatformError{}};

    // The person confirms before the TPM is touched, so nothing stays loaded
    // in it while the prompt waits.
    auto context = key.context ? key.context : authentication_.newContext();
    // An empty optional means the person confirmed; any error ends the call and is passed on as it
    // is.
    if (auto refused = context->evaluatePolicy(PolicyFor(key.blobs.kind)))
        return {std::nullopt, refused};

    std::optional<TPM2B_DIGEST> digest = Sha256(message);
    std::optional<Bytes> signature;
    // The confirmation lies outside Attempt, so a retry on a busy TPM does not prompt the person
    // again.
    if (digest) signature = Attempt([&](Connection& tpm) { return Sign(tpm, key.blobs, *digest); });
    if (!signature) return {std::nullopt, PlatformError{}};
    return {std::move(signature), std::nullopt};
}

} // namespace halvo::keychain::tpm
