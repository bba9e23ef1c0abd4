// The command words the tool answers to, and the one way a command is run.
#pragma once

#include "CommandLine.h"
#include "Context.h"

#include <span>
#include <string>
#include <string_view>

namespace halvo::calendar {

struct CommandEntry {
    std::string_view word;
    Command handler;
    // The handler runs only once the access gate has passed.
    bool needsAccess;
};

// Every command, in the order its word is compared: exactly and case-sensitively.
std::span<const CommandEntry> commandTable();

// Runs the command argv[1] names with the options of the rest, passing the
// access gate first when the command needs it.
void dispatch(Context& ctx, std::span<const std::string> argv,
              std::span<const CommandEntry> table = commandTable());

// The whole run of one invocation: the command and the exit status its end gives.
int runTool(Context& ctx, std::span<const std::string> argv);

} // namespace halvo::calendar
