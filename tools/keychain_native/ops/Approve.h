// Approval signing: the person confirms, within a time limit, and the approval
// key signs the task-permission challenge.
#pragma once

#include "../Request.h"

namespace halvo::keychain {

// "message_b64", "reason", then "timeout_s" or its default.
int Approve(Broker& broker, const CheckedRequest& request);

} // namespace halvo::keychain
