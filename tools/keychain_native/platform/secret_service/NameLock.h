// The approval keys' lock between the brokers of one session: a well-known
// name owned on the session bus, which the bus frees when its owner ends,
// however it ends.
#pragma once

#include "platform/ApprovalKeyLock.h"

#include <memory>
#include <string>

namespace halvo::keychain::secret_service {

class ServiceConnection;

class NameLock final : public ApprovalKeyLock {
public:
    // The name is ServiceRoot's own: "<ServiceRoot>.ApprovalKey". The bus is
    // the one the connection reaches.
    NameLock(ServiceConnection& connection, const std::string& serviceRoot);

    // Waits up to a minute for the name to be free and owns it; none when it
    // is not a well-known name, the bus does not answer or the time ran out.
    std::unique_ptr<HeldLock> take() override;

private:
    ServiceConnection& connection_;
    std::string name_;
};

} // namespace halvo::keychain::secret_service
