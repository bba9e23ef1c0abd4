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
};

} // namespace halvo::calendar::fake
