// Calendar access: the state's name, the gate every calendar command passes,
// and the "status" and "request-access" commands.
#pragma once

#include "context.h"

#include <string>

namespace halvo::calendar {

std::string statusString(StorePlatform& platform);

// Returns only with full access; otherwise ends the command with status 3.
void ensureAccess(Context& ctx);

void statusCommand(Context& ctx, const Options& options);
void requestAccessCommand(Context& ctx, const Options& options);

} // namespace halvo::calendar
