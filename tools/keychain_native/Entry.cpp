/*
 * Answers the command line, checks the caller, then reads and serves one request, in that order.
 * The platform is opened only when there are no arguments, and no input is read until the caller
 * is accepted. The first overload wraps a ready platform in a function, so both take the same
 * path.
 */
#include "Entry.h"

namespace halvo::keychain {

int RunBroker(const std::vector<std::string>& arguments, Platform& platform,
              const ReadFunction& read, ReplyOutput& out, const caller::CallerTerms& identity) {
    return RunBroker(
        arguments, [&platform] { return &platform; }, read, out, identity);
}

int RunBroker(const std::vector<std::string>& arguments, const PlatformSource& openPlatform,
              const ReadFunction& read, ReplyOutput& out, const caller::CallerTerms& identity) {
    if (!arguments.empty()) {
        // Answered before the caller check: anyone may ask for the version.
        if (arguments.size() == 1 && arguments[0] == "--version") {
            Reply(out, {{"ok", true}, {"version", std::string("1")}});
            return kExitProcessed;
        }
        Fail(out, "invalid_request", 0, "arguments are not accepted");
        return kExitInvalid;
    }

    Platform* opened = openPlatform();
    // The null test must come first. All three failures give the same reply, so the caller is not
    // told which one it met.
    if (opened == nullptr || !opened->processHardened ||
        !caller::VerifyCaller(opened->codeSigning, opened->processTable, identity,
                              opened->processTable.getpid())) {
        Fail(out, "denied", 0, "only Halvo Brenn itself may use its keychain items");
        return kExitDenied;
    }

    Platform& platform = *opened;
    // Set before the request is read, so it already holds for whichever operation the request
    // names.
    platform.keychain.setUserInteractionAllowed(false);

    Bytes request;
    if (!ReadRequest(read, request)) {
        Fail(out, "invalid_request", 0, "the request is missing or too large");
        return kExitInvalid;
    }

    // Broker only refers to the ports and the output, which must outlive HandleRequest;
    // serviceRoot is its own copy.
    Broker broker{platform.keychain,   platform.approvalKeyLock, platform.approvalKeys,
                  platform.timer,      platform.notifications,   out,
                  identity.serviceRoot};
    return HandleRequest(broker, request);
}

} // namespace halvo::keychain
