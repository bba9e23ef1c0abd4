// Runs a command as the tool would, against the fake store, capturing its output.
#pragma once

#include "CommandLine.h"
#include "Context.h"
#include "Dispatch.h"
#include "fakes/fake_store.h"

#include <string>

namespace halvo::calendar::fakes {

class StringOutput final : public ResultOutput {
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
    FakeStoreOpener opener;
    StringOutput out;
    Context ctx{opener, out};
    FakeStore& store = *opener.store;

    // Runs `argv` (program and command word included) through `table`.
    Result run(std::vector<std::string> argv,
               std::span<const CommandEntry> table = commandTable()) {
        out.bytes.clear();
        int status = runGuarded(out, [&] { dispatch(ctx, argv, table); });
        return {out.bytes, status};
    }

    // Runs the command `word` with `options` as the arguments after it.
    Result call(const std::string& word, std::vector<std::string> options) {
        options.insert(options.begin(), {"halvo-calendar", word});
        return run(std::move(options));
    }
};

// The message of a date that does not parse.
inline std::string dateError(const std::string& text) {
    return "could not parse date '" + text + "' \u2014 use ISO 8601 like 2026-10-07T15:00";
}

inline std::string errorObject(const std::string& message) {
    return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}

} // namespace halvo::calendar::fakes
