// The caller check: the broker serves only the host application whose bundle
// contains it, running signed by the broker's own team.
#pragma once

#include "platform/CodeSigning.h"
#include "platform/ProcessTable.h"

#include <string>

namespace halvo::keychain {

// True when one of the four nearest ancestors runs the host bundle's main
// executable and that running process is signed by the broker's own team with
// the signing identifier serviceRoot.
bool VerifyCaller(CodeSigning& codeSigning, ProcessTable& processes,
                  const std::string& serviceRoot);

} // namespace halvo::keychain
