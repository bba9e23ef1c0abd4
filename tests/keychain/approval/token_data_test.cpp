// The approval key's token data and signature encoding, without a TPM: data
// that is not exactly a token opens nothing, whatever its bytes.
#include "platform/tpm/TokenData.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <random>

namespace halvo::keychain::tpm {
namespace {

// Builds a P-256 signing key's public area and a random private part by hand. The generator is
// passed by reference, so successive calls give different blobs, while a fixed seed keeps each run
// the same.
KeyBlobs SampleBlobs(Confirmation kind, std::mt19937& random) {
    KeyBlobs blobs;
    blobs.kind = kind;
    TPMT_PUBLIC& area = blobs.publicPart.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                            TPMA_OBJECT_SIGN_ENCRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 31; // a coordinate the TPM gave without its leading zero
    // The whole buffer is filled, beyond the stated size, so code that ignores the size would pick
    // up stray bytes.
    for (auto& b : area.unique.ecc.x.buffer)
        b = static_cast<BYTE>(random());
    for (auto& b : area.unique.ecc.y.buffer)
        b = static_cast<BYTE>(random());
    blobs.privatePart.size = 126;
    for (int i = 0; i < 126; ++i)
        blobs.privatePart.buffer[i] = static_cast<BYTE>(random());
    return blobs;
}

TEST(TokenData, RoundTripsWithItsKind) {
    std::mt19937 random(1);
    for (Confirmation kind : {Confirmation::Biometry, Confirmation::Presence}) {
        KeyBlobs blobs = SampleBlobs(kind, random);
        std::optional<Bytes> data = EncodeTokenData(blobs);
        ASSERT_TRUE(data);
        // A token opens with four magic bytes and then the version, 1.
        EXPECT_TRUE(std::equal(data->begin(), data->begin() + 5,
                               reinterpret_cast<const std::uint8_t*>("HBTK\x01")));
        std::optional<KeyBlobs> back = DecodeTokenData(*data);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, kind);
        EXPECT_EQ(back->privatePart.size, blobs.privatePart.size);
        EXPECT_EQ(std::memcmp(back->privatePart.buffer, blobs.privatePart.buffer, 126), 0);
        std::optional<Bytes> point = UncompressedPoint(back->publicPart);
        ASSERT_TRUE(point);
        // One prefix byte and two coordinates of 32 bytes make 65. The second coordinate starts at
        // index 33, so its 31 real bytes begin at 34, after one padding zero.
        ASSERT_EQ(point->size(), 65u);
        EXPECT_EQ((*point)[0], 0x04);
        EXPECT_EQ((*point)[33], 0x00) << "a short coordinate is padded in front";
        EXPECT_EQ(
            std::memcmp(point->data() + 34, blobs.publicPart.publicArea.unique.ecc.y.buffer, 31),
            0);
    }
    EXPECT_FALSE(EncodeTokenData(SampleBlobs(Confirmation::None, random)))
        << "the hardware check's key is never exported";
}

TEST(TokenData, AnythingButAWholeTokenOpensNothing) {
    std::mt19937 random(2);
    Bytes good = *EncodeTokenData(SampleBlobs(Confirmation::Presence, random));

    // Covers each shorter length from the empty input up to one byte missing.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(DecodeTokenData(std::span(good).first(n))) << "truncated to " << n;
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(DecodeTokenData(longer)) << "trailing bytes";

    struct Change {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // The offsets follow the layout: magic in bytes 0 to 3, version in 4, kind in 5, the public
    // part's size from 6 and its key type from 8. A change to the format must update them.
    const Change changes[] = {
        {"magic", 0, 'X'},      {"version", 4, 2},        {"kind none", 5, 0},
        {"unknown kind", 5, 3}, {"public size", 6, 0xFF}, {"key type", 8, 0x01},
    };
    for (const Change& c : changes) {
        Bytes bad = good;
        bad[c.at] = c.value;
        EXPECT_FALSE(DecodeTokenData(bad)) << c.what;
    }

    // Not token data at all: a secret written by "set", or noise of any length.
    const std::string secret = "hunter2";
    EXPECT_FALSE(
        DecodeTokenData({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}));
    for (int round = 0; round < 20000; ++round) {
        Bytes noise(random() % 400);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(random());
        // Half the rounds borrow a valid magic, version and kind where there is room; otherwise
        // nearly all noise would be turned away at the header and the later parsing would go
        // untested.
        if (round % 2 == 0 && noise.size() >= 6) std::copy_n(good.begin(), 6, noise.begin());
        DecodeTokenData(noise); // must neither crash nor read out of bounds
        Bytes flipped = good;
        flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        // A flipped bit may still decode, for instance inside the private part, which only a TPM
        // can judge. What does decode must at least yield a usable public point.
        if (auto blobs = DecodeTokenData(flipped)) {
            EXPECT_TRUE(UncompressedPoint(blobs->publicPart));
        }
    }
}

TEST(TokenData, SignaturesAreDerWithMinimalIntegers) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> r, s;
        std::vector<std::uint8_t> der;
    };
    // These values sit at the edges of the encoding: 0x80 has the top bit set, while 0x11 and 0x7F
    // do not and so need no zero once their leading ones are dropped.
    std::vector<std::uint8_t> high(32, 0x80), low(32, 0x01), leadingZero(32, 0x11);
    leadingZero[0] = 0x00;
    std::vector<std::uint8_t> twoZeros(32, 0x7F);
    twoZeros[0] = twoZeros[1] = 0x00;

    // Tag, length, body. A single length byte is enough, as DER needs more only above 127 and the
    // longest body here is 33.
    auto integer = [](std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> out{0x02, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto sequence = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(a.size())};
        out.insert(out.end(), a.begin(), a.end());
        return out;
    };
    // DER integers are signed, so a first byte of 0x80 would read as negative; the zero in front
    // makes the body 33 bytes.
    std::vector<std::uint8_t> signedHigh{0x00};
    signedHigh.insert(signedHigh.end(), high.begin(), high.end());

    // The expected bytes are assembled independently of the encoder. In the last case 05 and 00 06
    // become 30 06 02 01 05 02 01 06.
    const Case cases[] = {
        {"high bit set gains a zero", high, low, sequence(integer(signedHigh), integer(low))},
        {"a leading zero is dropped", leadingZero, low,
         sequence(integer({leadingZero.begin() + 1, leadingZero.end()}), integer(low))},
        {"two leading zeros", low, twoZeros,
         sequence(integer(low), integer({twoZeros.begin() + 2, twoZeros.end()}))},
        {"short values from the TPM", {0x05}, {0x00, 0x06}, sequence(integer({5}), integer({6}))},
    };
    for (const Case& c : cases) {
        std::optional<Bytes> der = DerSignature(c.r, c.s);
        ASSERT_TRUE(der) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(der->begin(), der->end()), c.der) << c.what;
        // The largest P-256 signature has two 33-byte integers: 2 + 2 * (2 + 33) = 72.
        EXPECT_LE(der->size(), 72u);
    }
}

} // namespace
} // namespace halvo::keychain::tpm
