// halvo-calendar: one command word and --key value options in, one JSON object out.
// Assembles the tool with the Linux store; everything else lives in the logic library.
#include "CommandLine.h"
#include "Context.h"
#include "Dispatch.h"
#include "linux/LinuxStorePlatform.h"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using namespace halvo::calendar;
    std::vector<std::string> arguments(argv, argv + argc);
    FdOutput out(STDOUT_FILENO);
    LinuxStorePlatform platform(CALENDAR_USAGE_DESCRIPTION);
    Context ctx(platform, out);
    return runTool(ctx, arguments);
}
