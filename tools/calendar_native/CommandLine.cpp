/*
 * Turns arguments into options, writes results as single JSON lines and maps the way a command
 * ends to an exit status. Commands leave early by throwing through fail(), and runGuarded catches
 * that around the body. Errors the command reports go to the same output as results, while faults
 * go to standard error.
 */
#include "CommandLine.h"

#include "io/WriteAll.h"
#include "store/EventStore.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace halvo::calendar {

void fail(std::string message, int code) {
    throw Failure{std::move(message), code};
}

// For {"tool", "add", "--title", "Lunch", "--all-day"} the result is title=Lunch and all-day=true.
// A repeated option keeps its last value, and stray words are skipped. A value cannot begin with
// "--", since it would be read as the next option.
Options args(std::span<const std::string> argv) {
    Options options;
    auto isOption = [](const std::string& a) { return a.starts_with("--"); };
    for (std::size_t i = 2; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!isOption(a)) continue;
        std::string key = a.substr(2);
        if (i + 1 < argv.size() && !isOption(argv[i + 1])) {
            options[key] = argv[++i];
        } else {
            options[key] = "true";
        }
    }
    return options;
}

bool FdResultOutput::write(std::string_view bytes) {
    return io::writeAll(fd_, bytes);
}

void emit(ResultOutput& out, const Value& value) {
    std::string line = serialize(value);
    line += '\n';
    // errno is taken straight after the failed write, before another call can change it.
    if (!out.write(line)) throw OutputFailed{errno};
}

namespace {

void writeErrorObject(ResultOutput& out, const std::string& message) {
    emit(out, Value{{"error", message}, {"ok", false}});
}

// Written as the answer is, so that a standard error whose reader has gone
// leaves the exit status as it is.
void diagnose(const std::string& text) {
    io::writeAll(STDERR_FILENO, "halvo-calendar: " + text + "\n");
}

} // namespace

int runGuarded(ResultOutput& out, const std::function<void()>& body) {
    try {
        // The nesting matters: writing the error object can itself throw OutputFailed, and
        // handlers of the same try would not catch that. The outer try does.
        try {
            body();
            return 0;
        } catch (const Failure& f) {
            writeErrorObject(out, f.message);
            return f.code;
        } catch (const StoreError& e) {
            writeErrorObject(out, e.what());
            return 1;
        }
    } catch (const OutputFailed& f) {
        diagnose(std::string("cannot write to standard output: ") + std::strerror(f.error));
        return kExitOutputFailed;
    } catch (const std::exception& e) {
        diagnose(std::string("internal fault in main/HalvoCalendar: ") + e.what());
        return kExitInternalFault;
    } catch (...) {
        diagnose("internal fault in main/HalvoCalendar");
        return kExitInternalFault;
    }
}

} // namespace halvo::calendar
