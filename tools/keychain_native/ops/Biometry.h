// Which confirmations this machine can give, asked without prompting.
#pragma once

#include "../Broker.h"

namespace halvo::keychain {

int BiometryStatus(Broker& broker);

} // namespace halvo::keychain
