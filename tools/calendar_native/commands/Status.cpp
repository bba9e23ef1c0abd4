#include "Access.h"
#include "commands/Commands.h"

namespace halvo::calendar {

void statusCommand(Context& ctx, const Options&) {
    emit(ctx.out, Value{{"ok", true}, {"status", statusString(ctx.opener)}});
}

void requestAccessCommand(Context& ctx, const Options& options) {
    // The dispatcher has asked for access already: what is left is the state it ended in.
    statusCommand(ctx, options);
}

} // namespace halvo::calendar
