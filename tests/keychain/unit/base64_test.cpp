// Base64: the standard alphabet with padding, nothing else.
#include "Base64.h"

#include <gtest/gtest.h>
#include <string>

namespace halvo::keychain {
namespace {

// Checks the encoder and decoder against each other and against fixed strings; this helper widens
// ASCII to the UTF-16 units the decoder takes.
std::u16string Units(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

TEST(Base64, RoundTripsEveryByteAndLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 300; ++n) {
        // 37 is odd, so the first 256 products modulo 256 are all different and every byte value
        // occurs.
        bytes.push_back(static_cast<std::uint8_t>(n * 37));
        std::string text = Base64Encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = Base64Decode(Units(text));
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
    }
    // The bits regroup as 62, 63 and 60, which reach both symbols, "+" and "/".
    EXPECT_EQ(Base64Encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, RefusesAnythingOutsideTheStrictForm) {
    const char* invalid[] = {"QQ",     "QQ=",   "QUI",   "QQ==QQ==", "Q===", "=QQ=", "QQ=a",
                             "QQ\n==", "QQ== ", " QQ==", "QUJD\r\n", "QU-_", "QUJ*"};
    for (const char* text : invalid)
        EXPECT_FALSE(Base64Decode(Units(text))) << text;
    // Its low byte is 0, so units must not be narrowed before the check.
    EXPECT_FALSE(Base64Decode(u"QUJ\u0100"));
    auto empty = Base64Decode(u"");
    ASSERT_TRUE(empty); // decodes, to nothing: the request's rule refuses it
    EXPECT_TRUE(empty->empty());
}

} // namespace
} // namespace halvo::keychain
