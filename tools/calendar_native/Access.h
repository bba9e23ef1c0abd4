// Calendar access: the state's name and the gate that commands needing access pass.
#pragma once

#include "Context.h"

#include <string>

namespace halvo::calendar {

std::string statusString(StoreOpener& opener);

// Returns only with full access; otherwise ends the command with status 3.
void ensureAccess(Context& ctx);

} // namespace halvo::calendar
