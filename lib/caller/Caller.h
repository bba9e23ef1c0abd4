// The caller check: a broker serves only the host application whose bundle
// contains it, and both run signed by the team that signed the checking
// process. The broker runs it on itself; the key service on the broker that
// calls it.
#pragma once

#include "caller/CodeSigning.h"
#include "caller/ProcessTable.h"

#include <string>
#include <sys/types.h>

namespace halvo::caller {

struct CallerTerms {
    std::string serviceRoot;      // the host application's signing identifier
    std::string brokerIdentifier; // the broker's signing identifier
};

// True when the running file of subject is signed by this process's own team
// with terms.brokerIdentifier, and one of the four nearest ancestors of subject
// runs the main executable of the innermost bundle holding that file, signed
// by the team with terms.serviceRoot. Neither subject nor that ancestor may be
// traced, or have a tracer that cannot be read; the ancestor, and subject when
// it is another process, must not have been started with the loader's
// variables.
bool VerifyCaller(CodeSigning& codeSigning, ProcessTable& processes, const CallerTerms& terms,
                  pid_t subject);

} // namespace halvo::caller
