// Approval signing: the person confirms, within a time limit, and the approval
// key signs the task-permission challenge.
#pragma once

#include "../Broker.h"

#include <cstdint>
#include <span>
#include <string>

namespace halvo::keychain {

int Approve(Broker& broker, const std::string& service, const std::string& account,
            std::span<const std::uint8_t> message, const std::string& reason, double timeout);

} // namespace halvo::keychain
