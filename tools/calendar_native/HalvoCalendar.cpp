// halvo-calendar: one command word and --key value options in, one JSON object out.
// Assembles the tool with the Linux store; everything else lives in the logic library.
#include "CommandLine.h"
#include "Context.h"
#include "Dispatch.h"
#include "linux/XdgStoreOpener.h"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using namespace halvo::calendar;
    std::vector<std::string> arguments(argv, argv + argc);
    FdResultOutput out(STDOUT_FILENO);
    XdgStoreOpener opener(CALENDAR_USAGE_DESCRIPTION);
    Context ctx(opener, out);
    return runTool(ctx, arguments);
}
