// The caller check: the broker serves only the host application whose bundle
// contains it, running signed by the broker's own team.
#pragma once

#include "platform/CodeSigning.h"
#include "platform/ProcessTable.h"

namespace halvo::keychain {

// True when one of the four nearest ancestors runs the host bundle's main
// executable and that running process satisfies the team requirement.
bool VerifyCaller(CodeSigning& codeSigning, ProcessTable& processes);

} // namespace halvo::keychain
