// What the service agrees to show the person and to sign, checked before
// anyone is asked.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvo::key_service {

constexpr std::size_t kMaxChallengeBytes = 4096;
constexpr std::size_t kMaxReasonUnits = 200;

// A JSON object of 1 to 4096 bytes whose "purpose" is the string
// "halvo.task-permission.v1".
bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message);

// UTF-8 of 1 to 200 UTF-16 code units, none of them a control character
// (C0, DEL or C1): a reason cannot draw lines of its own in a prompt.
bool IsPlainReason(std::string_view reason);

} // namespace halvo::key_service
