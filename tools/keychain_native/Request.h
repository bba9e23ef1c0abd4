// Request intake: reading standard input and parsing; Dispatch.h checks and
// runs the one operation.
#pragma once

#include "Broker.h"
#include "Json.h"

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace halvo::keychain {

constexpr std::size_t kMaxRequestBytes = 65536;
constexpr std::size_t kReadChunkBytes = 4096;

// read(2) on standard input in the broker; tests feed chunks and errors.
using ReadFunction = std::function<ssize_t(void* buffer, std::size_t size)>;

// Reads to end of file. False, with the buffer wiped, on a read error or when
// the request would exceed kMaxRequestBytes; the rest is then left unread.
bool ReadRequest(const ReadFunction& read, Bytes& request);

// A request that has passed every check the operation table makes for its
// operation; the operation checks its own members.
struct CheckedRequest {
    const json::Value& members;
    std::string service;
    std::string account;
    ApprovalKind kind = ApprovalKind::Presence;
};

// Parses the request, wipes it and dispatches it.
// Returns the exit status.
int HandleRequest(Broker& broker, Bytes& request);

} // namespace halvo::keychain
