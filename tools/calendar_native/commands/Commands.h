// The commands of the tool. None passes the access gate itself: the dispatcher
// does, for the commands its table marks.
#pragma once

#include "Context.h"

namespace halvo::calendar {

void statusCommand(Context& ctx, const Options& options);
void requestAccessCommand(Context& ctx, const Options& options);
void calendarsCommand(Context& ctx, const Options& options);
void eventsCommand(Context& ctx, const Options& options);
void createCommand(Context& ctx, const Options& options);
void updateCommand(Context& ctx, const Options& options);
void deleteCommand(Context& ctx, const Options& options);

} // namespace halvo::calendar
