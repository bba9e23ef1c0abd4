// The key service's token data: the body parser, the MAC check before it, and
// the fixed forms of points and signatures. A body that parses is exactly the
// bytes its serialization writes, and sealing it opens to the same body; a
// signature made of the input's r and s reads back as those numbers.
#include "TokenData.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <openssl/ecdsa.h>
#include <string>

using namespace halvo::key_service;

namespace {

bool SameBignum(const BIGNUM* n, std::span<const std::uint8_t> bytes) {
    BIGNUM* expected = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    bool same = expected != nullptr && BN_cmp(n, expected) == 0;
    BN_free(expected);
    return same;
}

void CheckSignature(std::span<const std::uint8_t> data) {
    std::size_t half = data.empty() ? 0 : data[0] % (data.size());
    std::span<const std::uint8_t> r = data.subspan(std::min<std::size_t>(1, data.size()), half),
                                  s = data.subspan(std::min<std::size_t>(1, data.size()) + half);
    std::optional<Bytes> der = DerSignature(r, s);
    if (!der) std::abort();
    const unsigned char* at = der->data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der->size()));
    if (!sig || at != der->data() + der->size() || !SameBignum(ECDSA_SIG_get0_r(sig), r) ||
        !SameBignum(ECDSA_SIG_get0_s(sig), s))
        std::abort();
    ECDSA_SIG_free(sig);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    static const MacKey key = [] {
        MacKey k;
        k.bytes.fill(0x5a);
        return k;
    }();
    Open(input, key);
    if (size > 64) CheckSignature(input.first(64));

    std::optional<TokenBody> body = ParseBody(input);
    if (!body) return 0;
    std::optional<Bytes> again = SerializeBody(*body);
    if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end()))
        std::abort();
    std::optional<Bytes> sealed = Seal(*body, key);
    std::optional<TokenBody> opened = sealed ? Open(*sealed, key) : std::nullopt;
    if (!opened || opened->record != body->record || SerializeBody(*opened) != again) std::abort();
    std::optional<Bytes> point = UncompressedPoint(body->publicBlob);
    if (!point || point->size() != 65 || (*point)[0] != 0x04) std::abort();
    return 0;
}
