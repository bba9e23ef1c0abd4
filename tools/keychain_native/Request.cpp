/*
 * Collects one request up to end of file, parses it and passes the object to Dispatch, wiping the
 * raw bytes on the way.
 */
#include "Request.h"

#include "Dispatch.h"
#include "Json.h"

#include <cerrno>
#include <cstdint>
#include <optional>

namespace halvo::keychain {

namespace {

// The chunk that each read lands in, zeroed however the reading ends.
struct Chunk {
    std::uint8_t bytes[kReadChunkBytes];
    Chunk() = default;
    ~Chunk() { explicit_bzero(bytes, sizeof bytes); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
};

} // namespace

bool ReadRequest(const ReadFunction& read, Bytes& request) {
    Chunk chunk;
    for (;;) {
        ssize_t n = read(chunk.bytes, sizeof chunk.bytes);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        // The sign is tested first, since a negative n cast to size_t would become huge. Sixteen
        // full chunks, 65536 bytes, still pass; one byte more fails.
        if (n < 0 || request.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) {
            Wipe(request);
            return false;
        }
        request.insert(request.end(), chunk.bytes, chunk.bytes + n);
    }
}

int HandleRequest(Broker& broker, Bytes& request) {
    std::optional<json::Value> parsed = json::Parse(request);
    // Wiped before the parse result is looked at, so a malformed request leaves no raw bytes
    // behind either.
    Wipe(request);
    if (!parsed || parsed->type != json::Type::Object)
        return Refuse(broker.out, "the request is not a JSON object");
    return Dispatch(broker, *parsed);
}

} // namespace halvo::keychain
