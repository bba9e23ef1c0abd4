/*
 * Defines the five calendar commands as one shared ending: pass the access gate, then fail with a
 * message naming the word.
 */
#include "access.h"
#include "commands/commands.h"

namespace halvo::calendar {
namespace {

[[noreturn]] void pending(Context& ctx, const char* word) {
    // The gate goes first, so without access the caller gets the access failure and not the
    // message below.
    ensureAccess(ctx);
    fail(std::string("'") + word + "' is not yet available");
}

} // namespace

void calendarsCommand(Context& ctx, const Options&) {
    pending(ctx, "calendars");
}
void eventsCommand(Context& ctx, const Options&) {
    pending(ctx, "events");
}
void createCommand(Context& ctx, const Options&) {
    pending(ctx, "create");
}
void updateCommand(Context& ctx, const Options&) {
    pending(ctx, "update");
}
void deleteCommand(Context& ctx, const Options&) {
    pending(ctx, "delete");
}

} // namespace halvo::calendar
