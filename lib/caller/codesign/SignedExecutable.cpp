/*
 * Decides whether an open file ends in a valid signature and, if so, by which team and under which
 * identifier. VerifySignedExecutable works back from the file's end: the trailer gives the
 * signature's length, the signature is parsed, and CMS_verify then pulls the signed bytes through
 * a custom BIO over a Range. The Range keeps the last bytes that went into the digest, and
 * IdentifierOf parses them once the signature holds. Before that, the signer's certificate must
 * pass IsCodeSigningLeaf and yield its team through TeamOf.
 */
#include "SignedExecutable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvo::caller::codesign {

namespace {

// The free function is part of the type, so the deleter holds no state and a null pointer never
// reaches it through unique_ptr.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using MethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, BIO_meth_free>>;

// Frees the stack but not the certificates in it: CMS_get0_signers lends them, and they still
// belong to the CMS structure.
void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;

// Loops because pread may return fewer bytes than asked. End of file before size bytes counts as
// failure, and the descriptor's own file position is not moved.
bool ReadExactly(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, at, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n, size -= static_cast<std::size_t>(n), offset += n;
    }
    return true;
}

// 255 + 16 = 271 bytes, enough for the longest identifier with its length and magic.
constexpr std::size_t kRecordBytes = kMaxIdentifierBytes + kIdentifierTrailerBytes;

// The signed bytes, read straight from the file as the digest needs them, so
// that an executable of any size is never held in memory whole. The last
// bytes are kept as they went into the digest: the identifier is taken from
// them, never read again from a file that may have changed since.
struct Range {
    int fd;
    off_t offset;
    off_t end;
    unsigned char tail[kRecordBytes] = {};

    // File offset of the first byte kept: 7713 when end is 7984, and 0 when the signed part is
    // shorter than a full record, in which case kept() returns all of it.
    off_t tailStart() const { return std::max<off_t>(0, end - off_t{kRecordBytes}); }
    std::string_view kept() const {
        return {reinterpret_cast<const char*>(tail), static_cast<std::size_t>(end - tailStart())};
    }
};

int ReadRange(BIO* bio, char* out, std::size_t size, std::size_t* done) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    *done = 0;
    if (range->offset >= range->end) return 0;
    auto left = static_cast<std::size_t>(range->end - range->offset);
    // Stops at the end of the signed part, so the signature and trailer behind it never enter the
    // digest.
    if (size > left) size = left;
    ssize_t n;
    do
        n = ::pread(range->fd, out, size, range->offset);
    while (n < 0 && errno == EINTR);
    // An error or a file cut short looks like the end of the data to OpenSSL, but offset then
    // stays below end, which VerifySignedExecutable checks after CMS_verify.
    if (n <= 0) return 0;
    // Copies the part of this read that overlaps the tail. With end 7984 the tail starts at 7713;
    // a read of 4096 bytes at 3888 reaches 7984, so 271 bytes go from out + 3825 to the start of
    // tail. A read that ends before 7713 copies nothing, and a tail split over several reads is
    // filled piece by piece.
    off_t from = std::max(range->offset, range->tailStart());
    if (off_t to = range->offset + n; from < to)
        std::memcpy(range->tail + (from - range->tailStart()), out + (from - range->offset),
                    static_cast<std::size_t>(to - from));
    range->offset += n;
    *done = static_cast<std::size_t>(n);
    return 1;
}

long ControlRange(BIO* bio, int command, long, void*) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_EOF:
        return range->offset >= range->end;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int CreateRange(BIO* bio) {
    // OpenSSL refuses to read from a BIO that is not marked initialised. The Range itself is
    // attached later, with BIO_set_data.
    BIO_set_init(bio, 1);
    return 1;
}

MethodPtr MakeRangeMethod() {
    MethodPtr method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed bytes"));
    if (method && BIO_meth_set_read_ex(method.get(), ReadRange) == 1 &&
        BIO_meth_set_ctrl(method.get(), ControlRange) == 1 &&
        BIO_meth_set_create(method.get(), CreateRange) == 1)
        return method;
    return nullptr;
}

// One method for the process: OpenSSL hands out only a few type indexes.
const BIO_METHOD* RangeMethod() {
    // Initialised once, even with several threads. A failure is kept too: the method stays null
    // and later verifications fail.
    static const MethodPtr method = MakeRangeMethod();
    return method.get();
}

// The single subject OU of the certificate, as UTF-8 without NUL bytes.
bool TeamOf(X509* leaf, std::string& team) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search starts after the first hit, so a subject with two OUs is refused rather
    // than one of them being picked as the team.
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at) >= 0)
        return false;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length <= 0) return false;
    team.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return team.find('\0') == std::string::npos;
}

// A leaf that is also a CA could issue certificates that name any team.
bool IsCodeSigningLeaf(X509* leaf) {
    std::uint32_t flags = X509_get_extension_flags(leaf);
    // The extended key usage must be present and name code signing. The flag is tested first
    // because OpenSSL reports all usages as allowed when the extension is absent.
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
        return false;
    if (X509_check_ca(leaf) != 0) return false;
    // Key usage is optional, but when present it must include digitalSignature.
    return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
}

// Signed attributes bind the content type to the digest; a digest weaker
// than SHA-256 could be matched by other bytes.
bool IsStrongSignerInfo(CMS_SignerInfo* signerInfo) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digest, nullptr);
    if (digest == nullptr) return false;
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
    int nid = OBJ_obj2nid(algorithm);
    if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) return false;

    // Without signed attributes the signature would cover the content directly. The -3 below makes
    // OpenSSL return an attribute only if it occurs once with a single value, so a repeated
    // content type or digest is refused as well.
    if (CMS_signed_get_attr_count(signerInfo) <= 0) return false;
    const auto* type = static_cast<const ASN1_OBJECT*>(CMS_signed_get0_data_by_OBJ(
        signerInfo, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
    return type != nullptr && OBJ_obj2nid(type) == NID_pkcs7_data &&
           CMS_signed_get0_data_by_OBJ(signerInfo, OBJ_nid2obj(NID_pkcs9_messageDigest), -3,
                                       V_ASN1_OCTET_STRING) != nullptr;
}

// Parses the record from its end: magic, big-endian length, then the identifier before them. In a
// tail of 271 bytes with length 20, the identifier starts at 271 - 16 - 20 = 235.
std::optional<std::string> IdentifierOf(std::string_view signedTail) {
    if (signedTail.size() < kIdentifierTrailerBytes) return std::nullopt;
    std::string_view trailer = signedTail.substr(signedTail.size() - kIdentifierTrailerBytes);
    if (trailer.substr(8) != kIdentifierMagic) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i)
        length = (length << 8) | static_cast<unsigned char>(trailer[i]);
    // The length must be bounded before the subtraction below, which would otherwise wrap around.
    if (length == 0 || length > kMaxIdentifierBytes ||
        length > signedTail.size() - kIdentifierTrailerBytes)
        return std::nullopt;
    std::string_view identifier = signedTail.substr(
        signedTail.size() - kIdentifierTrailerBytes - length, static_cast<std::size_t>(length));
    if (!IsSigningIdentifier(identifier)) return std::nullopt;
    return std::string(identifier);
}

} // namespace

bool IsSigningIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierBytes) return false;
    // Explicit ASCII ranges keep the answer independent of the locale.
    for (char c : identifier)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-'))
            return false;
    return true;
}

// Parses the PEM text at most once, also when threads race for it; a failed parse is remembered as
// null. The caller borrows the pointer, which lives as long as the Anchor.
X509* Anchor::certificate() const {
    std::call_once(read_, [this] {
        if (pem_.empty() || pem_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return;
        BioPtr bio(BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size())));
        if (bio) certificate_.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    });
    return certificate_.get();
}

// signer is meaningful only when errSecSuccess is returned, since a late failure can leave a team
// in it.
OSStatus VerifySignedExecutable(int fd, const Anchor& anchor, SignedBy& signer) {
    // OpenSSL starts without its configuration file: what OPENSSL_CONF names
    // would otherwise load providers into the broker before its caller is
    // checked. This check is the broker's first use of OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errSecCSNoSuchCode;
    auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char trailer[kTrailerBytes];
    // The size test comes first so that the trailer's offset cannot be negative.
    if (size < kTrailerBytes || !ReadExactly(fd, trailer, sizeof trailer, st.st_size - 16) ||
        std::memcmp(trailer + 8, kTrailerMagic.data(), kTrailerMagic.size()) != 0)
        return errSecCSUnsigned;

    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i)
        length = (length << 8) | trailer[i];
    // size is at least 16 here, so the subtraction cannot wrap. For a file of 10000 bytes and a
    // length of 2000, the signed part is the first 10000 - 16 - 2000 = 7984 bytes.
    if (length == 0 || length > kMaxSignatureBytes || length > size - kTrailerBytes)
        return errSecCSSignatureFailed;
    auto signedBytes = static_cast<off_t>(size - kTrailerBytes - length);

    std::vector<unsigned char> der(length);
    if (!ReadExactly(fd, der.data(), der.size(), signedBytes)) return errSecCSSignatureFailed;
    const unsigned char* at = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())));
    // The parser moves at past what it consumed, so bytes left over inside the stated length are
    // refused. The content must be detached, because what is verified has to be the file's own
    // bytes, and exactly one signer leaves no doubt whose team counts.
    if (!cms || at != der.data() + der.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1 ||
        !IsStrongSignerInfo(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0)))
        return errSecCSSignatureFailed;

    if (anchor.certificate() == nullptr) return errSecCSSignatureFailed;
    StorePtr store(X509_STORE_new());
    // The store takes its own reference, so freeing it on return leaves the anchor's certificate
    // intact for the next call.
    if (!store || X509_STORE_add_cert(store.get(), anchor.certificate()) != 1)
        return errSecCSSignatureFailed;
    // Signatures carry no trusted time, so the validity periods are not held
    // against the clock; the leaf's purpose is checked below instead of the
    // S/MIME purpose that CMS would otherwise ask for.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    const BIO_METHOD* method = RangeMethod();
    if (method == nullptr) return errSecCSSignatureFailed;
    // Declared before content, which points to it, so that it outlives the BIO.
    Range range{fd, 0, signedBytes};
    BioPtr content(BIO_new(method));
    if (!content) return errSecCSSignatureFailed;
    BIO_set_data(content.get(), &range);
    // No certificates are passed in, so the signer's is taken from the signature itself, and trust
    // comes from the store alone. CMS_BINARY keeps OpenSSL from translating line endings, which
    // would change the digest.
    int verified = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY);
    // Leaves no stale errors in this thread's queue for later OpenSSL calls.
    ERR_clear_error();
    if (verified != 1 || range.offset != signedBytes) return errSecCSSignatureFailed;

    SignersPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return errSecCSSignatureFailed;
    X509* leaf = sk_X509_value(signers.get(), 0);
    if (!IsCodeSigningLeaf(leaf) || !TeamOf(leaf, signer.team)) return errSecCSSignatureFailed;
    // A missing or malformed record does not fail the verification; it leaves identifier empty,
    // and the caller must decide.
    signer.identifier = IdentifierOf(range.kept());
    return errSecSuccess;
}

} // namespace halvo::caller::codesign
