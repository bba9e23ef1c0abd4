// The approval key: a hardware-bound P-256 key whose token data is kept as the
// data of an ordinary secret item.
#pragma once

#include "../Request.h"

namespace halvo::keychain {

int ApprovalKey(Broker& broker, const CheckedRequest& request);

} // namespace halvo::keychain
