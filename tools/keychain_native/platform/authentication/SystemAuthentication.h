// The authentication service on Linux: presence through the pinentry program
// of the person's GnuPG set-up, biometry through fprintd.
#pragma once

#include "../Authentication.h"

#include <chrono>
#include <functional>
#include <optional>

namespace halvo::keychain::authentication {

class SystemAuthentication final : public Authentication {
public:
    using Clock = std::chrono::steady_clock;
    // When the context now being used will be invalidated, if that is known:
    // the prompt gives up no later than that.
    using DeadlineSource = std::function<std::optional<Clock::time_point>()>;

    explicit SystemAuthentication(DeadlineSource deadline);
    std::shared_ptr<AuthenticationContext> newContext() override;

private:
    DeadlineSource deadline_;
};

} // namespace halvo::keychain::authentication
