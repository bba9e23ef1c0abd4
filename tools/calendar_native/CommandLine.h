// The command-line frame: options, the error that ends a command, the one
// output object and the exit statuses.
#pragma once

#include "Json.h"

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace halvo::calendar {

// Exit statuses beyond the tool's own 0, 1 and 3: faults that are no answer at all.
inline constexpr int kExitInternalFault = 70;
inline constexpr int kExitOutputFailed = 74;

// Ends the command with its message and exit status `code`; thrown by fail().
// The entry writes it as the error object.
struct Failure {
    std::string message;
    int code = 1;
};

[[noreturn]] void fail(std::string message, int code = 1);

using Options = std::map<std::string, std::string>;

// Options from the argument vector; entries 0 and 1 (program, command word) are skipped.
Options args(std::span<const std::string> argv);

// Where the one output line goes. write() is all or nothing from the caller's view:
// false means the bytes did not all reach their reader.
class ResultOutput {
public:
    virtual ~ResultOutput() = default;
    virtual bool write(std::string_view bytes) = 0;
};

// The result line to a file descriptor, such as standard output.
class FdResultOutput final : public ResultOutput {
public:
    explicit FdResultOutput(int fd) : fd_(fd) {}
    bool write(std::string_view bytes) override;

private:
    int fd_;
};

// Thrown when the output line could not be written.
struct OutputFailed {
    int error; // errno
};

void emit(ResultOutput& out, const Value& value);

// Runs a command body and turns how it ended into the process's exit status:
// 0 after a normal return, a Failure's code, 1 with the message of a store error, and a diagnostic
// on standard error for an internal fault or an output that could not be written.
int runGuarded(ResultOutput& out, const std::function<void()>& body);

} // namespace halvo::calendar
