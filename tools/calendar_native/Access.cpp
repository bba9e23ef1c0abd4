/*
 * Decides whether a command may use the calendar, asking the person when the state leaves that
 * open. ensureAccess reads the state, returns or fails at once where it is settled, and otherwise
 * sends a request through the store and blocks until the completion answers or accessWait runs
 * out.
 */
#include "Access.h"

#include <atomic>
#include <memory>
#include <semaphore>

namespace halvo::calendar {
namespace {

// Shared with the completion, which may still run after the wait gave up.
struct Request {
    std::atomic<bool> granted{false};
    std::binary_semaphore answered{0};
};

bool askForFullAccess(Context& ctx) {
    auto request = std::make_shared<Request>();
    ctx.store().requestFullAccessToEvents(
        [request](bool granted, const std::optional<std::string>&) {
            // Stored before the release, so a waiter that wakes up sees the answer. If the wait
            // times out first, granted is normally still false and counts as a refusal.
            request->granted.store(granted);
            request->answered.release();
        });
    (void)request->answered.try_acquire_for(ctx.accessWait);
    return request->granted.load();
}

} // namespace

std::string statusString(StoreOpener& opener) {
    switch (opener.authorizationStatusForEvents()) {
    case AccessState::NotDetermined:
        return "not_determined";
    case AccessState::Restricted:
        return "restricted";
    case AccessState::Denied:
        return "denied";
    case AccessState::FullAccess:
        return "full_access";
    case AccessState::WriteOnly:
        return "write_only";
    default:
        return "unknown";
    }
}

// NotDetermined, WriteOnly and unrecognised states go on to the request; Restricted and Denied
// fail without asking.
void ensureAccess(Context& ctx) {
    AccessState state = ctx.opener.authorizationStatusForEvents();
    if (state == AccessState::FullAccess) return;
    if (state == AccessState::Restricted || state == AccessState::Denied) {
        fail("Calendar access is " + statusString(ctx.opener) +
                 ". Allow Halvo Brenn under System Settings \u2192 Privacy & Security \u2192 "
                 "Calendars.",
             3);
    }
    if (askForFullAccess(ctx)) return;
    // The status is read again here, so the message shows the state after the request.
    fail("Calendar access was not granted (status: " + statusString(ctx.opener) + ").", 3);
}

} // namespace halvo::calendar
