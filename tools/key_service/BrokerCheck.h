// Who may have keys made and used: only the genuine broker, serving the
// genuine host application, on the connection it opened itself.
#pragma once

#include "Authorizer.h"
#include "caller/Caller.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvo::key_service {

// What one check reads: a process table that pins what it looks at, and the
// signatures of the processes it pinned. Made afresh for each call, so that
// nothing pinned for one call stands for a pid that has since been reused.
struct CallerView {
    std::shared_ptr<caller::ProcessTable> processes;
    std::shared_ptr<caller::CodeSigning> codeSigning;
};

class BrokerCheck final : public Authorizer {
public:
    using MakeView = std::function<CallerView()>;
    using Log = std::function<void(std::string_view)>;

    // mayReadOtherProcesses: whether this process may inspect another user's
    // process (its executable, mappings and descriptors); without it every
    // caller is refused.
    BrokerCheck(caller::CallerTerms terms, bool mayReadOtherProcesses, MakeView makeView, Log log);

    // The check on Linux: /proc read through pinned directories, signatures
    // under anchorPem, the log on standard error.
    static std::unique_ptr<BrokerCheck> OnThisMachine(caller::CallerTerms terms,
                                                      std::string_view anchorPem,
                                                      bool mayReadOtherProcesses);

    // The calling process (caller.pid) is pinned first; it must hold
    // caller.proof's socket above descriptor 2 (the connection it sent from:
    // a process that handed its connection to another and then became the
    // broker holds it no more), run the broker serving the host under the
    // shared caller check, and still be the same process afterwards.
    bool mayUseKeys(const CallerInfo& caller) override;

private:
    bool refuse(const CallerInfo& caller, std::string_view why);

    caller::CallerTerms terms_;
    bool mayReadOtherProcesses_;
    MakeView makeView_;
    Log log_;
};

} // namespace halvo::key_service
