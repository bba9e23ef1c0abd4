// halvo-calendar: one command word and --key value options in, one JSON object out.

#include "access.h"
#include "cli.h"
#include "commands/commands.h"
#include "context.h"
#include "linux/LinuxStorePlatform.h"

#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace halvo::calendar;

namespace {

constexpr const char* kUsage = "usage: halvo-calendar "
                               "<status|request-access|calendars|events|create|update|delete> "
                               "[--flags]";

struct CommandEntry {
    std::string_view word;
    Command handler;
};

// Compared in this order, exactly and case-sensitively.
// clang-format off
constexpr CommandEntry kCommands[] = {
    {"status",         statusCommand},
    {"request-access", requestAccessCommand},
    {"calendars",      calendarsCommand},
    {"events",         eventsCommand},
    {"create",         createCommand},
    {"update",         updateCommand},
    {"delete",         deleteCommand},
};
// clang-format on

void run(Context& ctx, std::span<const std::string> argv) {
    if (argv.size() < 2) fail(kUsage);
    const std::string& word = argv[1];
    Options options = args(argv);
    for (const CommandEntry& command : kCommands) {
        if (command.word == word) return command.handler(ctx, options);
    }
    fail("unknown command '" + word + "'");
}

class StandardOutput final : public Output {
public:
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    // A closed standard output must show up as a failed write, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    StandardOutput out;
    LinuxStorePlatform platform(CALENDAR_USAGE_DESCRIPTION);
    Context ctx(platform, out);
    return runGuarded(out, [&] { run(ctx, arguments); });
}
