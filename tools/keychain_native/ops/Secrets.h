// Secret items in the login keychain, and the probe.
#pragma once

#include "../Request.h"

#include <optional>
#include <string>

namespace halvo::keychain {

// The item's bytes; status always reports the lookup's outcome.
std::optional<Bytes> ReadItemData(Broker& broker, const std::string& service,
                                  const std::string& account, OSStatus& status);

int GetItem(Broker& broker, const CheckedRequest& request);
// "secret_b64", then "label" or its default.
int SetItem(Broker& broker, const CheckedRequest& request);
int DeleteItem(Broker& broker, const CheckedRequest& request);
int Probe(Broker& broker, const CheckedRequest& request);

} // namespace halvo::keychain
