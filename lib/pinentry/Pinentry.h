// The confirmation prompt of a pinentry program, spoken to over the Assuan
// protocol. Shared by both tools: the calendar tool's access request and the
// broker's presence confirmation.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace halvo::pinentry {

// GNUPGHOME when set, else ~/.gnupg.
std::filesystem::path gnupgHome();

// The program named by `pinentry-program` in gpg-agent.conf of the GnuPG home,
// else /usr/bin/pinentry.
std::filesystem::path programFor(const std::filesystem::path& gnupgHome);

// A regular file this process may execute.
bool isRunnable(const std::filesystem::path& program);

// Percent-escapes a text for an Assuan command line.
std::string assuanEscape(const std::string& text);

struct Texts {
    std::string title;
    std::string description;
    std::string ok;
    std::string cancel;
};

enum class Answer {
    Confirmed,
    Refused,  // the person cancelled or did not confirm
    TimedOut, // the prompt's own timeout
    Ended,    // ended by cancel()
    NoAnswer, // the program could not start, died or misbehaved
};

// One confirmation at a time. The program is started with fork and exec, with
// default signal dispositions, an empty signal mask and its standard error on
// /dev/null; it dies with the thread that started it.
class Prompt {
public:
    explicit Prompt(std::filesystem::path program);
    ~Prompt();
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

    // Blocks until the person answers, the prompt gives up after `timeout`
    // (whole seconds, at least one), or cancel() is called.
    Answer confirm(const Texts& texts, std::chrono::milliseconds timeout);

    // From any thread: ends a pending confirmation at once (the program is
    // killed) and makes every later one answer Ended without starting it.
    void cancel();

private:
    friend class Session;
    std::filesystem::path program_;
    std::mutex mutex_;
    bool cancelled_ = false;
    pid_t running_ = -1; // the started, not yet reaped program
    int wake_ = -1;      // written by cancel(), read end polled by confirm()
    int wakeRead_ = -1;
};

} // namespace halvo::pinentry
