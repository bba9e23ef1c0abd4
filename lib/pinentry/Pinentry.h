// The confirmation prompt of a pinentry program (Program.h), run as a child
// process (ChildProcess.h) and spoken to over the Assuan protocol (Assuan.h):
// the calendar tool's access request.
#pragma once

#include "pinentry/ChildProcess.h"
#include "pinentry/Program.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace halvo::pinentry {

struct Texts {
    std::string title;
    // A description that opens with a question, a blank line after it, has the
    // question shown as the dialog's heading where the program heads a
    // confirmation with its prompt text (pinentry-gnome3); elsewhere it stays
    // the description's first line.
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
    std::filesystem::path program_;
    ChildControl control_;
    int wake_ = -1; // written by cancel(), read end polled by confirm()
    int wakeRead_ = -1;
};

} // namespace halvo::pinentry
