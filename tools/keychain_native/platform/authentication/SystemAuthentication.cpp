/*
 * Confirms the person's presence or fingerprint by running a pinentry prompt or an fprintd
 * verification, and turns the outcome into an LAError code. Contexts made by newContext share one
 * deadline source, which limits how long a confirmation may wait. evaluatePolicy puts the pending
 * confirmation in a slot under the mutex, then blocks on it with the mutex released, so that
 * invalidate can cancel it from another thread. An invalidated context stays so: later evaluations
 * end with LAErrorAppCancel, and a new context is needed.
 */
#include "SystemAuthentication.h"

#include "../fprintd/Fprintd.h"
#include "pinentry/Pinentry.h"

#include <mutex>

namespace halvo::keychain::authentication {

namespace {

constexpr long LAErrorAuthenticationFailed = -1;
constexpr long LAErrorNotInteractive = -1004;
// The longest time a request may give the person, for a context whose
// invalidation was never scheduled.
constexpr std::chrono::seconds kLongestWait{120};

PlatformError AuthenticationError(long code) {
    return {ErrorDomain::LAErrorDomain, code};
}

// NoAnswer leaves the switch for the last return, as would a value outside the enumeration, so
// Confirmed alone yields the empty optional that means success.
std::optional<PlatformError> PresenceError(pinentry::Answer answer) {
    switch (answer) {
    case pinentry::Answer::Confirmed:
        return std::nullopt;
    case pinentry::Answer::Refused:
        return AuthenticationError(LAErrorUserCancel);
    case pinentry::Answer::TimedOut:
        return AuthenticationError(LAErrorSystemCancel);
    case pinentry::Answer::Ended:
        return AuthenticationError(LAErrorAppCancel);
    case pinentry::Answer::NoAnswer:
        break;
    }
    return AuthenticationError(LAErrorBiometryNotAvailable);
}

// NoMatch and Failed end in the same code, so the caller cannot tell a wrong finger from a run
// that broke down.
std::optional<PlatformError> BiometryError(fprintd::Result result) {
    switch (result) {
    case fprintd::Result::Match:
        return std::nullopt;
    case fprintd::Result::NotEnrolled:
        return AuthenticationError(LAErrorBiometryNotEnrolled);
    case fprintd::Result::Unavailable:
        return AuthenticationError(LAErrorBiometryNotAvailable);
    case fprintd::Result::TimedOut:
        return AuthenticationError(LAErrorSystemCancel);
    case fprintd::Result::Ended:
        return AuthenticationError(LAErrorAppCancel);
    case fprintd::Result::NoMatch:
    case fprintd::Result::Failed:
        break;
    }
    return AuthenticationError(LAErrorAuthenticationFailed);
}

std::filesystem::path PinentryProgram() {
    return pinentry::programFor(pinentry::gnupgHome());
}

class SystemContext final : public AuthenticationContext {
public:
    explicit SystemContext(SystemAuthentication::DeadlineSource deadline)
        : deadline_(std::move(deadline)) {}

    void setInteractionNotAllowed(bool notAllowed) override {
        std::lock_guard lock(mutex_);
        interactionNotAllowed_ = notAllowed;
    }

    bool canEvaluatePolicy(Policy policy, std::optional<PlatformError>* error) override {
        if (policy == Policy::LAPolicyDeviceOwnerAuthentication &&
            pinentry::isRunnable(PinentryProgram()))
            return true;
        fprintd::Reader reader = fprintd::Check();
        if (reader == fprintd::Reader::Ready) return true;
        // The caller may pass null here, and on the paths that return true its error value is left
        // as it was.
        if (error)
            *error = AuthenticationError(reader == fprintd::Reader::NotEnrolled
                                             ? LAErrorBiometryNotEnrolled
                                             : LAErrorBiometryNotAvailable);
        return false;
    }

    void setLocalizedReason(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        reason_ = reason;
    }

    void setTouchIDAuthenticationAllowableReuseDuration(double) override {
        // Nothing is ever reused: every evaluation asks the person.
    }

    std::optional<PlatformError> evaluatePolicy(Policy policy) override {
        std::string reason;
        {
            // Invalidation wins when both flags are set. The reason is copied so that a
            // setLocalizedReason call during the prompt cannot change the text in use.
            std::lock_guard lock(mutex_);
            if (invalidated_) return AuthenticationError(LAErrorAppCancel);
            if (interactionNotAllowed_) return AuthenticationError(LAErrorNotInteractive);
            reason = reason_;
        }
        auto timeout = remainingTime();
        if (policy == Policy::LAPolicyDeviceOwnerAuthenticationWithBiometrics) {
            auto verification = std::make_shared<fprintd::Verification>();
            // The context may have been invalidated since the check above. start looks again under
            // the mutex, so invalidate either finds the verification in its slot and cancels it,
            // or makes start return false.
            if (!start(verification, verification_)) return AuthenticationError(LAErrorAppCancel);
            fprintd::Result result = verification->run(timeout);
            // From here a late invalidate finds nothing to cancel; the local pointer still owns
            // the verification until the return.
            finish(verification_);
            return BiometryError(result);
        }
        auto prompt = std::make_shared<pinentry::Prompt>(PinentryProgram());
        if (!start(prompt, prompt_)) return AuthenticationError(LAErrorAppCancel);
        pinentry::Answer answer =
            prompt->confirm({"Halvo Brenn", reason, "Confirm", "Cancel"}, timeout);
        finish(prompt_);
        return PresenceError(answer);
    }

    void invalidate() override {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        if (prompt_) prompt_->cancel();
        if (verification_) verification_->cancel();
    }

private:
    // A deadline 30 s ahead gives 30000 ms; one that passed 5 s ago gives -5000, which is raised
    // to 1, so the timeout is never zero or negative. With no source or no known deadline the wait
    // is 120 s.
    std::chrono::milliseconds remainingTime() const {
        auto deadline = deadline_ ? deadline_() : std::nullopt;
        if (!deadline) return kLongestWait;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - SystemAuthentication::Clock::now());
        return std::max(left, std::chrono::milliseconds(1));
    }

    // Makes the pending confirmation reachable by invalidate(); false when the
    // context is invalidated already.
    template <class T> bool start(const std::shared_ptr<T>& pending, std::shared_ptr<T>& slot) {
        std::lock_guard lock(mutex_);
        if (invalidated_) return false;
        slot = pending;
        return true;
    }
    template <class T> void finish(std::shared_ptr<T>& slot) {
        std::lock_guard lock(mutex_);
        slot.reset();
    }

    SystemAuthentication::DeadlineSource deadline_;
    // Guards both flags, the reason and the two slots. deadline_ is set by the constructor alone
    // and is read without it.
    std::mutex mutex_;
    bool invalidated_ = false;
    bool interactionNotAllowed_ = false;
    std::string reason_;
    // This slot and the next are filled only between start and finish of an evaluation.
    std::shared_ptr<pinentry::Prompt> prompt_;
    std::shared_ptr<fprintd::Verification> verification_;
};

} // namespace

SystemAuthentication::SystemAuthentication(DeadlineSource deadline)
    : deadline_(std::move(deadline)) {}

std::shared_ptr<AuthenticationContext> SystemAuthentication::newContext() {
    return std::make_shared<SystemContext>(deadline_);
}

} // namespace halvo::keychain::authentication
