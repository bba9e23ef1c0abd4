// The client's side of the Assuan protocol a pinentry speaks: command lines
// out, status lines back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace halvo::pinentry {

// Percent-escapes a text for an Assuan command line.
std::string assuanEscape(const std::string& text);

// Error values of libgpg-error, compared on their low 16 bits.
constexpr unsigned kErrorTimeout = 62;
constexpr unsigned kErrorCanceled = 99;
constexpr unsigned kErrorNotConfirmed = 114;

// The error value of an "ERR <code> ..." line.
unsigned errorCode(const std::string& line);

// One conversation over the program's pipes; every read gives up at the
// deadline or as soon as `stop` becomes readable.
class AssuanChannel {
public:
    using Clock = std::chrono::steady_clock;

    AssuanChannel(int input, int output, int stop, Clock::time_point deadline)
        : input_(input), output_(output), stop_(stop), deadline_(deadline) {}

    bool send(const std::string& line);

    // The next status line ("OK ..." or "ERR ..."); comments and status lines
    // are passed over, data lines too, or appended to `data` (still escaped)
    // where it is given. None: the program ended, timed out, misbehaved or the
    // conversation was stopped.
    std::optional<std::string> reply(std::string* data = nullptr);

private:
    std::optional<std::string> readLine();

    int input_, output_, stop_;
    Clock::time_point deadline_;
    std::string buffer_;
};

} // namespace halvo::pinentry
