/*
 * Decides whether the process behind a request is the expected broker, refusing at the first test
 * that fails. Tests on the supplied values come first; then a fresh CallerView pins the process,
 * checks that it holds the connection and verifies its program. The connection and the process are
 * checked again at the end, because either may change during verification. Each refusal is logged
 * with its reason.
 */
#include "BrokerCheck.h"

#include "caller/codesign/OpenSslCodeSigning.h"
#include "caller/procfs/ProcFsProcessTable.h"

#include <cstdio>
#include <linux/capability.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace halvo::key_service {

BrokerCheck::BrokerCheck(caller::CallerTerms terms, bool mayReadOtherProcesses, MakeView makeView,
                         Log log)
    : terms_(std::move(terms)), mayReadOtherProcesses_(mayReadOtherProcesses),
      makeView_(std::move(makeView)), log_(std::move(log)) {
    // The object is still usable without the capability; mayUseKeys then refuses each call before
    // looking at the caller.
    if (!mayReadOtherProcesses_)
        log_("without CAP_SYS_PTRACE the service cannot tell which program calls it: every "
             "request for a key or a signature is refused");
}

std::unique_ptr<BrokerCheck> BrokerCheck::OnThisMachine(caller::CallerTerms terms,
                                                        std::string_view anchorPem,
                                                        bool mayReadOtherProcesses) {
    // Copied because the lambda runs on later calls, when the text behind the caller's view may be
    // gone.
    std::string anchor(anchorPem);
    auto makeView = [anchor] {
        auto table = std::make_shared<caller::procfs::ProcFsProcessTable>();
        // Signatures are read from the very processes the table pinned.
        auto signing = std::make_shared<caller::codesign::OpenSslCodeSigning>(
            anchor, [table](pid_t pid) { return table->openExecutable(pid); });
        return CallerView{table, signing};
    };
    auto log = [](std::string_view line) {
        // A string_view need not end in a null byte, so the length is passed as the precision.
        std::fprintf(stderr, "halvo-key-service: %.*s\n", static_cast<int>(line.size()),
                     line.data());
    };
    return std::make_unique<BrokerCheck>(std::move(terms), mayReadOtherProcesses,
                                         std::move(makeView), std::move(log));
}

bool BrokerCheck::refuse(const CallerInfo& caller, std::string_view why) {
    log_("refused " + caller.busName + " (pid " + std::to_string(caller.pid) + ", uid " +
         std::to_string(caller.uid) + "): " + std::string(why));
    return false;
}

bool BrokerCheck::mayUseKeys(const CallerInfo& caller) {
    if (!mayReadOtherProcesses_)
        return refuse(caller, "the service lacks CAP_SYS_PTRACE and cannot check its caller");
    // Pid 0 is the default of CallerInfo and pid 1 is the init process; neither is accepted as a
    // caller.
    if (caller.pid <= 1) return refuse(caller, "the bus named no process");
    struct stat proof;
    if (caller.proof < 0 || ::fstat(caller.proof, &proof) != 0 || !S_ISSOCK(proof.st_mode))
        return refuse(caller, "no connection socket was sent");

    // Kept for the whole call, so the closing checks ask about the process pinned here and not
    // about a later one with the same pid.
    CallerView view = makeView_();
    auto& processes = *view.processes;
    if (!processes.pin(caller.pid)) return refuse(caller, "the process has gone");
    if (!processes.holdsDescriptor(caller.pid, caller.proof))
        return refuse(caller, "the process does not hold the connection it called from");
    if (!caller::VerifyCaller(*view.codeSigning, processes, terms_, caller.pid))
        return refuse(caller, "not the broker serving Halvo Brenn");
    // A process that became the broker while the check ran still held the
    // connection only until the broker's first step closed it.
    if (!processes.holdsDescriptor(caller.pid, caller.proof) || !processes.stillRunning(caller.pid))
        return refuse(caller, "the process changed while it was checked");
    return true;
}

} // namespace halvo::key_service
