/*
 * Parses the message as JSON and compares its top-level "purpose" in full; if that name is
 * repeated, the last one decides.
 */
#include "Challenge.h"

#include "Json.h"

namespace halvo::keychain {

bool IsTaskPermissionChallenge(std::span<const std::uint8_t> message) {
    auto challenge = json::Parse(message);
    if (!challenge || challenge->type != json::Type::Object) return false;
    const json::Value* purpose = challenge->find(u"purpose");
    return purpose != nullptr && purpose->isString(u"halvo.task-permission.v1");
}

} // namespace halvo::keychain
