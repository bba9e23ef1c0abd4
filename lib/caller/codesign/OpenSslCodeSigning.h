// The code-signing service on Linux: signatures appended to executables
// (SignedExecutable.h), checked against the signing anchor the broker was
// built with. A running process is checked through the file it was started
// from, even if its path now holds another: its /proc/<pid>/exe, opened by the
// process table that pinned it.
#pragma once

#include "../CodeSigning.h"
#include "SignedExecutable.h"

#include <functional>
#include <string_view>
#include <utility>

namespace halvo::caller::codesign {

class OpenSslCodeSigning final : public CodeSigning {
public:
    // anchorPem: the signing anchor; empty when the build has none, and then
    // no code, the broker's own included, counts as signed.
    // openRunning: opens the executable a process runs (-1 when it cannot).
    OpenSslCodeSigning(std::string_view anchorPem, std::function<int(pid_t)> openRunning)
        : anchor_(anchorPem), openRunning_(std::move(openRunning)) {}

    OSStatus copySelf(std::unique_ptr<Code>& code) override;
    OSStatus copySigningInformation(const Code& code, SigningInformation& info) override;
    OSStatus copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) override;
    OSStatus createRequirement(const RequirementTerms& terms,
                               std::unique_ptr<Requirement>& requirement) override;
    OSStatus checkValidity(const Code& code, const Requirement& requirement) override;

private:
    OSStatus openRunning(pid_t pid, std::unique_ptr<Code>& code);

    Anchor anchor_;
    std::function<int(pid_t)> openRunning_;
};

} // namespace halvo::caller::codesign
