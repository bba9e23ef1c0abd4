// What a task-permission challenge is, the same for the broker and the key
// service, which both refuse everything else before anyone is asked.
#pragma once

#include <cstdint>
#include <span>

namespace halvo::keychain {

// The bytes read as JSON (the request's reader) are an object whose "purpose"
// is the string "halvo.task-permission.v1".
bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message);

} // namespace halvo::keychain
