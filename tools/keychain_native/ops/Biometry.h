// Which confirmations this machine can give, asked without prompting.
#pragma once

#include "../Request.h"

namespace halvo::keychain {

int BiometryStatus(Broker& broker, const CheckedRequest& request);

} // namespace halvo::keychain
