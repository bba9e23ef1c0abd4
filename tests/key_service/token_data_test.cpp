// The token data's body on its own: what it writes, and that it reads back
// only exactly that.
#include "TokenData.h"

#include <functional>
#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

namespace halvo::key_service {
namespace {

// Counted from the front of a body: 4 bytes of magic, 1 of version, 32 of nonce, 4 of number, 1 of
// kind and 32 of fingers digest, so 4 + 1 + 32 + 4 + 1 + 32 = 74. The public blob starts here and
// the private blob follows it.
constexpr std::size_t kBlobsOffset = 74;

// Each field gets its own filler (a rising nonce, then 0xa5, 0x11, 0x22 and 0x33), so a field
// written to the wrong place shows up in the byte checks. The kind is biometric and the digest is
// set, because the two must agree for the body to be accepted.
TokenBody SampleBody() {
    TokenBody body;
    for (std::size_t i = 0; i < body.nonce.size(); ++i)
        body.nonce[i] = static_cast<std::uint8_t>(i + 1);
    body.record = {1000, KeyKind::Biometric, {}};
    body.record.fingersDigest.fill(0xa5);
    body.publicBlob = KeyTemplate();
    TPMS_ECC_POINT& point = body.publicBlob.publicArea.unique.ecc;
    point.x.size = point.y.size = 32;
    std::fill_n(point.x.buffer, 32, 0x11);
    std::fill_n(point.y.buffer, 32, 0x22);
    body.privateBlob.size = 126;
    std::fill_n(body.privateBlob.buffer, 126, 0x33);
    return body;
}

// Dereferences the result unchecked: the tests built on it need SampleBody() to stay a body that
// SerializeBody accepts.
Bytes Sample() {
    return *SerializeBody(SampleBody());
}

// The sample's record with other blobs, marshalled without any check.
Bytes WithBlobs(const std::function<void(TPM2B_PUBLIC&, TPM2B_PRIVATE&)>& change) {
    TokenBody body = SampleBody();
    change(body.publicBlob, body.privateBlob);
    // The first 74 bytes stay those of a valid sample and the blobs are written over the rest.
    // Growing to kMaxTokenSize gives the marshaller room when the changed blobs are longer than
    // the sample's. Each call moves offset on, so the final resize cuts right after the private
    // blob.
    Bytes out = Sample();
    out.resize(kMaxTokenSize);
    std::size_t offset = kBlobsOffset;
    // The marshaller works out the size field of the public area itself, so the changed area still
    // has a matching size and it is the content that has to be refused.
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&body.publicBlob, out.data(), out.size(), &offset),
              TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_PRIVATE_Marshal(&body.privateBlob, out.data(), out.size(), &offset),
              TSS2_RC_SUCCESS);
    out.resize(offset);
    return out;
}

Bytes Changed(const std::function<void(Bytes&)>& change) {
    Bytes data = Sample();
    change(data);
    return data;
}

TEST(TokenBody, WritesTheDocumentedLayoutAndReadsItBack) {
    Bytes data = Sample();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 5), (Bytes{'H', 'B', 'K', 'S', 1}));
    EXPECT_EQ(data[5], 1);
    // The number 1000 is 0x03e8, written as four bytes with the highest first at 37 to 40. The 1
    // at offset 41 is the biometric kind, and the digest starts right after it.
    EXPECT_EQ(Bytes(data.begin() + 37, data.begin() + 42), (Bytes{0, 0, 0x03, 0xe8, 1}));
    EXPECT_EQ(data[42], 0xa5);

    std::optional<TokenBody> body = ParseBody(data);
    ASSERT_TRUE(body);
    TokenBody sample = SampleBody();
    EXPECT_EQ(body->nonce, sample.nonce);
    EXPECT_EQ(body->record, sample.record);
    EXPECT_EQ(body->privateBlob.size, 126);
    // Writing the parsed body again compares the public blob too, which the field checks above
    // leave out.
    EXPECT_EQ(SerializeBody(*body), data);

    // The other valid pairing: a presence record has an empty digest. The number 0 must also
    // survive the round trip.
    sample.record = {0, KeyKind::Presence, {}};
    ASSERT_TRUE(SerializeBody(sample));
    EXPECT_EQ(ParseBody(*SerializeBody(sample))->record, sample.record);
}

TEST(TokenBody, RefusesEverythingButTheExactForm) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // Each case starts from the valid sample and spoils it in one respect. Offset 4 is the
    // version, 41 the kind and 42 to 73 the digest. The public size is two bytes at 74 and 75,
    // with the low one at kBlobsOffset + 1. The private blob's 126 bytes end the data, so the low
    // byte of its size is at size - 127.
    const Case cases[] = {
        {"empty", {}},
        {"the header alone", Changed([](Bytes& d) { d.resize(kBlobsOffset); })},
        {"one byte short", Changed([](Bytes& d) { d.pop_back(); })},
        {"a byte after the private blob", Changed([](Bytes& d) { d.push_back(0); })},
        {"more than a token holds", Changed([](Bytes& d) { d.resize(kMaxTokenSize + 1); })},
        {"another magic", Changed([](Bytes& d) { d[0] = 'X'; })},
        {"version 2", Changed([](Bytes& d) { d[4] = 2; })},
        {"kind 0", Changed([](Bytes& d) { d[41] = 0; })},
        {"kind 3", Changed([](Bytes& d) { d[41] = 3; })},
        {"presence with a fingers digest", Changed([](Bytes& d) { d[41] = 2; })},
        {"biometric without a fingers digest",
         Changed([](Bytes& d) { std::fill(d.begin() + 42, d.begin() + 74, 0); })},
        {"public size past its area", Changed([](Bytes& d) { ++d[kBlobsOffset + 1]; })},
        {"public size short of its area", Changed([](Bytes& d) { --d[kBlobsOffset + 1]; })},
        {"private size past the end", Changed([](Bytes& d) { d[d.size() - 127] = 127; })},
        {"no private blob", WithBlobs([](TPM2B_PUBLIC&, TPM2B_PRIVATE& p) { p.size = 0; })},
        {"without noDA", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             // noDA exempts the key from the TPM's dictionary attack lockout. The parser insists
             // on the attribute being there.
             p.publicArea.objectAttributes &= ~TPMA_OBJECT_NODA;
         })},
        {"restricted", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             p.publicArea.objectAttributes |= TPMA_OBJECT_RESTRICTED;
         })},
        {"a decryption key", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             p.publicArea.objectAttributes |= TPMA_OBJECT_DECRYPT;
         })},
        {"a policy",
         WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) { p.publicArea.authPolicy.size = 32; })},
        {"SHA-1 names",
         WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) { p.publicArea.nameAlg = TPM2_ALG_SHA1; })},
        {"P-384", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             // The coordinates stay 32 bytes long, so the curve identifier alone has to cause the
             // refusal.
             p.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
         })},
        {"ECDSA over SHA-1", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             p.publicArea.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA1;
         })},
        {"any scheme", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             // A null scheme would leave the choice of scheme to each signing command instead of
             // fixing it in the key.
             p.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
         })},
        {"a coordinate of 33 bytes",
         WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) { p.publicArea.unique.ecc.x.size = 33; })},
        {"no point", WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) {
             // Zero sizes marshal without error, as in a template whose key does not exist yet, so
             // the parser itself has to require a point.
             p.publicArea.unique.ecc.x.size = p.publicArea.unique.ecc.y.size = 0;
         })},
        {"an RSA key",
         WithBlobs([](TPM2B_PUBLIC& p, TPM2B_PRIVATE&) { p.publicArea.type = TPM2_ALG_RSA; })},
    };
    // Shows first that the unchanged sample is accepted; without this the refusals below could all
    // come from a broken sample.
    ASSERT_TRUE(ParseBody(Sample()));
    for (const Case& c : cases)
        EXPECT_FALSE(ParseBody(c.data)) << c.name;
}

TEST(TokenBody, WritesNoRecordItWouldNotRead) {
    // The same rules as for reading, applied on the way out. The steps build on each other: the
    // sample's digest is first paired with presence, then cleared and paired with biometric, and
    // last the kind becomes a value outside the enumeration.
    TokenBody body = SampleBody();
    body.record.kind = KeyKind::Presence;
    EXPECT_FALSE(SerializeBody(body)) << "presence with a fingers digest";
    body.record.fingersDigest = {};
    body.record.kind = KeyKind::Biometric;
    EXPECT_FALSE(SerializeBody(body)) << "biometric without one";
    body.record.kind = static_cast<KeyKind>(3);
    EXPECT_FALSE(SerializeBody(body));
}

TEST(TokenData, OpensOnlyUnderItsOwnMacKey) {
    MacKey key, other;
    key.bytes.fill(1);
    other.bytes.fill(2);
    std::optional<Bytes> sealed = Seal(SampleBody(), key);
    ASSERT_TRUE(sealed);
    // Sealing adds exactly kMacSize bytes to the serialized body, so the loop below covers the MAC
    // as well as the body.
    ASSERT_EQ(sealed->size(), Sample().size() + kMacSize);
    EXPECT_TRUE(Open(*sealed, key));
    EXPECT_FALSE(Open(*sealed, other));
    // Tries a flipped bit in each byte and each shorter length, from 0 up to one byte less than
    // the whole.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        Bytes flipped = *sealed;
        flipped[i] ^= 0x80;
        EXPECT_FALSE(Open(flipped, key)) << "byte " << i;
        EXPECT_FALSE(Open(std::span(*sealed).first(i), key)) << "length " << i;
    }
}

TEST(TokenData, PointsAndSignaturesHaveTheirFixedForms) {
    TokenBody body = SampleBody();
    TPMS_ECC_POINT& point = body.publicBlob.publicArea.unique.ecc;
    // A coordinate one byte short must be padded on the left to 32 bytes. The result is 0x04, one
    // zero, 31 times 0x11 and 32 times 0x22, which makes 65 bytes.
    point.x.size = 31;
    Bytes expected{0x04, 0};
    expected.insert(expected.end(), 31, 0x11);
    expected.insert(expected.end(), 32, 0x22);
    EXPECT_EQ(UncompressedPoint(body.publicBlob), expected);

    struct Case {
        Bytes r, s, der;
    };
    Bytes high(32, 0);
    high[0] = 0x80;
    Bytes padded(32, 0);
    padded[31] = 0x7f;
    // DER integers are signed, so a first byte of 0x80 needs a zero in front and 32 bytes become
    // 33 (0x21). The other value loses its 31 leading zeros and takes 3 bytes with its header. The
    // sequence therefore holds 2 + 33 + 3 = 38 bytes, or 0x26.
    Bytes highDer{0x30, 0x26, 0x02, 0x21, 0x00};
    highDer.insert(highDer.end(), high.begin(), high.end());
    highDer.insert(highDer.end(), {0x02, 0x01, 0x7f});
    const Case cases[] = {
        {{0x01}, {0x02}, {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}},
        {padded, padded, {0x30, 0x06, 0x02, 0x01, 0x7f, 0x02, 0x01, 0x7f}},
        {high, padded, highDer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DerSignature(c.r, c.s), c.der);
}

} // namespace
} // namespace halvo::key_service
