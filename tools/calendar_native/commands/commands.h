// The calendar commands; each one passes the access gate first.
#pragma once

#include "context.h"

namespace halvo::calendar {

void calendarsCommand(Context& ctx, const Options& options);
void eventsCommand(Context& ctx, const Options& options);
void createCommand(Context& ctx, const Options& options);
void updateCommand(Context& ctx, const Options& options);
void deleteCommand(Context& ctx, const Options& options);

} // namespace halvo::calendar
