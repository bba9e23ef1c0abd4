// Runs a command as the entry would, against the fake store, capturing its output.
#pragma once

#include "cli.h"
#include "context.h"
#include "fakes/FakeStore.h"

#include <string>

namespace halvo::calendar::fake {

class StringOutput final : public Output {
public:
    std::string bytes;
    bool broken = false;
    bool write(std::string_view b) override {
        if (broken) return false;
        bytes += b;
        return true;
    }
};

struct Result {
    std::string out;
    int status;
};

struct Harness {
    FakePlatform platform;
    StringOutput out;
    Context ctx{platform, out};
    FakeStore& store = *platform.store;

    // Runs `command` with the options of `argv` (program and command word included).
    Result run(Command command, std::vector<std::string> argv) {
        out.bytes.clear();
        int status = runGuarded(out, [&] { command(ctx, args(argv)); });
        return {out.bytes, status};
    }

    // Runs `command` with `options` as the arguments after the command word.
    Result call(Command command, std::vector<std::string> options) {
        options.insert(options.begin(), {"halvo-calendar", "command"});
        return run(command, std::move(options));
    }
};

// The message of a date that does not parse.
inline std::string dateError(const std::string& text) {
    return "could not parse date '" + text + "' \u2014 use ISO 8601 like 2026-10-07T15:00";
}

inline std::string errorObject(const std::string& message) {
    return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}

} // namespace halvo::calendar::fake
