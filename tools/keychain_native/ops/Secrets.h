// Secret items in the login keychain, and the probe.
#pragma once

#include "../Broker.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvo::keychain {

// Every keychain call gets a query of its own, with a context of its own on
// which interaction is not allowed.
ItemQuery BaseQuery(Broker& broker, const std::string& service, const std::string& account);

// The item's bytes; status always reports the lookup's outcome.
std::optional<Bytes> ReadItemData(Broker& broker, const std::string& service,
                                  const std::string& account, OSStatus& status);

int GetItem(Broker& broker, const std::string& service, const std::string& account);
int SetItem(Broker& broker, const std::string& service, const std::string& account,
            std::span<const std::uint8_t> secret, const std::string& label);
int DeleteItem(Broker& broker, const std::string& service, const std::string& account);
int Probe(Broker& broker);

} // namespace halvo::keychain
