// Byte arrays sent to a peer on the test's bus and read back from its answer,
// and values that are not byte arrays.
#include "dbus/Bytes.h"
#include "dbus/PendingCall.h"
#include "private_bus.h"

#include <cstdint>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <vector>

namespace halvo::dbus {
namespace {

using namespace std::chrono_literals;

class BytesTest : public test::PrivateBusTest {
protected:
    // The @ in the format puts the finished byte array into the tuple as it is. The answer must
    // have the type (ay) as well, which is why the callers read the bytes at index 0.
    Reply echo(std::span<const std::uint8_t> bytes) {
        PendingCall call;
        return call.run(caller_,
                        {peer_->name(), test::kPeerPath, test::kPeerInterface, "Echo",
                         g_variant_new("(@ay)", ByteArray(bytes)), G_VARIANT_TYPE("(ay)")},
                        10s);
    }
};

std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // 7 is odd, so each run of 256 bytes goes through all values, and i / 256 shifts every
    // following run by one: byte 0 is 0 and byte 256 is 1. Lost or swapped blocks therefore show.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

TEST_F(BytesTest, ComeBackAsTheyWent) {
    // The sizes run from an empty array to 4 MiB.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{1} << 22}) {
        std::vector<std::uint8_t> sent = Pattern(size);
        Reply reply = echo(sent);
        ASSERT_NE(reply.value, nullptr) << size;
        auto back = BytesAt(reply.value, 0);
        ASSERT_TRUE(back.has_value()) << size;
        EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), sent) << size;
        memory::Bytes copy = WipingCopyAt(reply.value, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.end()), sent) << size;
    }
}

TEST(BytesOfTest, RefusesWhatIsNotAByteArray) {
    // New variants start with a floating reference; sinking it makes the test their owner until
    // the unrefs at the end.
    GVariant* text = g_variant_ref_sink(g_variant_new_string("bytes"));
    // A null for ay builds an empty array, so this tuple has a string at index 0, an empty byte
    // array at 1 and nothing at 2.
    GVariant* words = g_variant_ref_sink(g_variant_new("(say)", "bytes", nullptr));
    GVariant* array = g_variant_ref_sink(ByteArray(std::vector<std::uint8_t>{1, 2, 3}));

    EXPECT_FALSE(BytesOf(text).has_value());
    EXPECT_FALSE(BytesOf(words).has_value());
    EXPECT_FALSE(BytesOf(nullptr).has_value());
    EXPECT_FALSE(BytesAt(words, 0).has_value());
    EXPECT_FALSE(BytesAt(words, 2).has_value());
    EXPECT_FALSE(BytesAt(array, 0).has_value()) << "not a tuple";
    // The wiping copy answers a wrong type with an empty result, so it cannot be told from an
    // empty array; BytesAt can tell them apart, as the next checks show.
    EXPECT_TRUE(WipingCopyAt(words, 0).empty());
    ASSERT_TRUE(BytesAt(words, 1).has_value());
    EXPECT_TRUE(BytesAt(words, 1)->empty());
    ASSERT_TRUE(BytesOf(array).has_value());
    EXPECT_EQ(BytesOf(array)->size(), 3u);

    g_variant_unref(array);
    g_variant_unref(words);
    g_variant_unref(text);
}

} // namespace
} // namespace halvo::dbus
