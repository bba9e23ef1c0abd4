/*
 * Turns an argument vector into one handler call: the command word picks a table row, the row says
 * whether the access gate runs, and the handler receives the parsed options. runTool puts all of
 * this inside runGuarded, which supplies the exit status.
 */
#include "Dispatch.h"

#include "Access.h"
#include "commands/Commands.h"

namespace halvo::calendar {
namespace {

constexpr const char* kUsage = "usage: halvo-calendar "
                               "<status|request-access|calendars|events|create|update|delete> "
                               "[--flags]";

// clang-format off
constexpr CommandEntry kCommands[] = {
    {"status",         statusCommand,        false},
    {"request-access", requestAccessCommand, true},
    {"calendars",      calendarsCommand,     true},
    {"events",         eventsCommand,        true},
    {"create",         createCommand,        true},
    {"update",         updateCommand,        true},
    {"delete",         deleteCommand,        true},
};
// clang-format on

} // namespace

std::span<const CommandEntry> commandTable() {
    return kCommands;
}

void dispatch(Context& ctx, std::span<const std::string> argv,
              std::span<const CommandEntry> table) {
    // The element at 0 is the program name, so fewer than two elements means no command word;
    // argv[1] below relies on this check.
    if (argv.size() < 2) fail(kUsage);
    const std::string& word = argv[1];
    // Options are parsed before the word is looked up, so a failure in parsing them is reported
    // ahead of an unknown command.
    Options options = args(argv);
    for (const CommandEntry& command : table) {
        if (command.word != word) continue;
        if (command.needsAccess) ensureAccess(ctx);
        return command.handler(ctx, options);
    }
    fail("unknown command '" + word + "'");
}

int runTool(Context& ctx, std::span<const std::string> argv) {
    return runGuarded(ctx.out, [&] { dispatch(ctx, argv); });
}

} // namespace halvo::calendar
