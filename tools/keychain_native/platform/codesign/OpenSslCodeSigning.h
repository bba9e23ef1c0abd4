// The code-signing service on Linux: signatures appended to executables
// (SignedExecutable.h), checked against the signing anchor the broker was
// built with. A running process is checked through /proc/<pid>/exe, which
// names the file it was started from even if the path now holds another.
#pragma once

#include "../CodeSigning.h"
#include "SignedExecutable.h"

#include <string_view>

namespace halvo::keychain::codesign {

class OpenSslCodeSigning final : public CodeSigning {
public:
    // anchorPem: the signing anchor; empty when the build has none, and then
    // no code, the broker's own included, counts as signed.
    explicit OpenSslCodeSigning(std::string_view anchorPem) : anchor_(anchorPem) {}

    OSStatus copySelf(std::unique_ptr<Code>& code) override;
    OSStatus copySigningInformation(const Code& code, SigningInformation& info) override;
    OSStatus copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) override;
    // Understands the one requirement the caller check builds: a signing
    // identifier, the anchor and a team in the leaf's subject OU.
    OSStatus createRequirement(const std::string& text,
                               std::unique_ptr<Requirement>& requirement) override;
    OSStatus checkValidity(const Code& code, const Requirement& requirement) override;

private:
    Anchor anchor_;
};

} // namespace halvo::keychain::codesign
