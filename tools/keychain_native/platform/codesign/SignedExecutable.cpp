/*
 * Checks an executable that carries its own signature at its end. VerifySignedExecutable works
 * backwards from the trailer: it finds the signature's length, from that where the signed bytes
 * stop, and then has CMS_verify digest those bytes through a custom BIO that reads the open file.
 * The chain is checked against the Anchor's certificate alone, and the leaf's usage and team are
 * read only once the signature holds. Reads name their own offsets, so the descriptor's file
 * position is neither used nor moved.
 */
#include "SignedExecutable.h"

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

namespace halvo::keychain::codesign {

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using MethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, BIO_meth_free>>;

// Frees the stack but not the certificates in it: CMS_get0_signers only lends those, and they
// still belong to the CMS structure.
void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;

// pread may return fewer bytes than asked, so this goes on until size is used up. A zero before
// then means the file ended early, and the buffer is only partly filled.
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

// The signed bytes, read straight from the file as the digest needs them, so
// that an executable of any size is never held in memory whole.
struct Range {
    int fd;
    off_t offset;
    off_t end;
};

int ReadRange(BIO* bio, char* out, std::size_t size, std::size_t* done) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    *done = 0;
    if (range->offset >= range->end) return 0;
    auto left = static_cast<std::size_t>(range->end - range->offset);
    // Keeps the signature and trailer out of the digest: with end at 97936 and offset at 97000, a
    // request for 4096 bytes is cut to 936.
    if (size > left) size = left;
    ssize_t n;
    do
        n = ::pread(range->fd, out, size, range->offset);
    while (n < 0 && errno == EINTR);
    // To OpenSSL a read error here looks like the end of the content; VerifySignedExecutable tells
    // the two apart by comparing the final offset with the expected one.
    if (n <= 0) return 0;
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
    // OpenSSL refuses to read from a BIO that is not marked as initialised.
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
    static const MethodPtr method = MakeRangeMethod();
    return method.get();
}

// The single subject OU of the certificate, as UTF-8 without NUL bytes.
bool TeamOf(X509* leaf, std::string& team) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second lookup resumes after the first hit, so a subject with two OUs is refused rather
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

bool IsCodeSigningLeaf(X509* leaf) {
    // The flag has to be tested too: for a certificate without the extended key usage extension,
    // OpenSSL reports every usage bit as set, which would pass the second test alone.
    return (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
}

} // namespace

X509* Anchor::certificate() const {
    // Runs once even when threads race here. A failed read is not retried, so the result stays
    // null for the life of the Anchor.
    std::call_once(read_, [this] {
        if (pem_.empty() || pem_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return;
        BioPtr bio(BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size())));
        if (bio) certificate_.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    });
    return certificate_.get();
}

OSStatus VerifySignedExecutable(int fd, const Anchor& anchor, std::string& team) {
    // OpenSSL starts without its configuration file: what OPENSSL_CONF names
    // would otherwise load providers into the broker before its caller is
    // checked. This check is the broker's first use of OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errSecCSNoSuchCode;
    auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char trailer[kTrailerBytes];
    if (size < kTrailerBytes || !ReadExactly(fd, trailer, sizeof trailer, st.st_size - 16) ||
        std::memcmp(trailer + 8, kTrailerMagic.data(), kTrailerMagic.size()) != 0)
        return errSecCSUnsigned;

    // The length is big-endian: bytes 0 0 0 0 0 0 8 0 give 2048. In a file of 100000 bytes the
    // signed part is then 100000 - 16 - 2048 = 97936 bytes long, and the signature starts at that
    // offset. The bounds test must precede the subtraction, which is unsigned and would wrap for a
    // length larger than the file.
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i)
        length = (length << 8) | trailer[i];
    if (length == 0 || length > kMaxSignatureBytes || length > size - kTrailerBytes)
        return errSecCSSignatureFailed;
    auto signedBytes = static_cast<off_t>(size - kTrailerBytes - length);

    std::vector<unsigned char> der(length);
    if (!ReadExactly(fd, der.data(), der.size(), signedBytes)) return errSecCSSignatureFailed;
    const unsigned char* at = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())));
    // d2i moves at past what it parsed, so stray bytes between the signature and the trailer are
    // refused. The content must be detached, since the bytes to verify are those of the file, and
    // a single signer leaves no doubt whose team is reported.
    if (!cms || at != der.data() + der.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return errSecCSSignatureFailed;

    if (anchor.certificate() == nullptr) return errSecCSSignatureFailed;
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), anchor.certificate()) != 1)
        return errSecCSSignatureFailed;
    // Signatures carry no trusted time, so the validity periods are not held
    // against the clock; the leaf's purpose is checked below instead of the
    // S/MIME purpose that CMS would otherwise ask for.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    const BIO_METHOD* method = RangeMethod();
    if (method == nullptr) return errSecCSSignatureFailed;
    Range range{fd, 0, signedBytes};
    BioPtr content(BIO_new(method));
    if (!content) return errSecCSSignatureFailed;
    BIO_set_data(content.get(), &range);
    int verified = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY);
    // Empties this thread's OpenSSL error queue, so that a failed verification is not mistaken for
    // the error of a later call.
    ERR_clear_error();
    // The offset shows that the digest covered all the signed bytes and did not stop at a failed
    // read.
    if (verified != 1 || range.offset != signedBytes) return errSecCSSignatureFailed;

    SignersPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return errSecCSSignatureFailed;
    X509* leaf = sk_X509_value(signers.get(), 0);
    if (!IsCodeSigningLeaf(leaf) || !TeamOf(leaf, team)) return errSecCSSignatureFailed;
    return errSecSuccess;
}

} // namespace halvo::keychain::codesign
