#include "pinentry/Pinentry.h"

#include "pinentry/Assuan.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace halvo::pinentry {

namespace {

// Which pinentry answers: its flavor ("gtk2", "gnome3", "gnome3:curses" when
// it fell back to the terminal, ...), empty when it does not say.
std::string flavorOf(AssuanChannel& session) {
    std::string flavor;
    if (!session.send("GETINFO flavor") || !session.reply(&flavor)) return {};
    return flavor;
}

// pinentry-gnome3's dialog heads a confirmation with its prompt text ("Message"
// unless one is set); the others show no prompt text on a confirmation.
bool headsConfirmationsWithPrompt(const std::string& flavor) {
    return flavor == "gnome3";
}

} // namespace

Prompt::Prompt(std::filesystem::path program) : program_(std::move(program)) {
    int fds[2];
    // Non-blocking, so that repeated cancel() calls cannot stall on a full pipe while they hold
    // the lock.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wake_ = fds[1];
    }
}

Prompt::~Prompt() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wake_ >= 0) ::close(wake_);
}

void Prompt::cancel() {
    std::lock_guard lock(control_.mutex);
    control_.cancelled = true;
    if (control_.running > 0) ::kill(control_.running, SIGKILL);
    if (wake_ >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &byte, 1);
    }
}

Answer Prompt::confirm(const Texts& texts, std::chrono::milliseconds timeout) {
    auto seconds = std::max<long long>(1, (timeout.count() + 999) / 1000);
    if (wake_ < 0 || !isRunnable(program_)) return Answer::NoAnswer;
    // A little beyond the pinentry's own timeout, so its answer normally comes first.
    auto limit = std::chrono::seconds(seconds);
    auto deadline = AssuanChannel::Clock::now() + limit + std::min(limit, std::chrono::seconds(5));
    ChildProcess child(control_, program_);
    auto noAnswer = [&] { return child.cancelled() ? Answer::Ended : Answer::NoAnswer; };
    if (!child.started()) return noAnswer();
    AssuanChannel session(child.input(), child.output(), wakeRead_, deadline);
    std::optional<std::string> greeting = session.reply();
    if (!greeting || greeting->starts_with("ERR")) return noAnswer();

    std::vector<std::string> setup = {"SETTITLE " + assuanEscape(texts.title)};
    std::size_t question = texts.description.find("\n\n");
    if (question != std::string::npos && headsConfirmationsWithPrompt(flavorOf(session))) {
        setup.push_back("SETPROMPT " + assuanEscape(texts.description.substr(0, question)));
        setup.push_back("SETDESC " + assuanEscape(texts.description.substr(question + 2)));
    } else {
        setup.push_back("SETDESC " + assuanEscape(texts.description));
    }
    setup.insert(setup.end(),
                 {"SETOK " + assuanEscape(texts.ok), "SETCANCEL " + assuanEscape(texts.cancel),
                  "SETTIMEOUT " + std::to_string(seconds)});
    // An option a pinentry does not support is no reason to stop asking.
    for (const std::string& command : setup)
        if (!session.send(command) || !session.reply()) return noAnswer();

    if (!session.send("CONFIRM")) return noAnswer();
    std::optional<std::string> answer = session.reply();
    if (!answer) return noAnswer();
    session.send("BYE");
    if (answer->starts_with("OK")) return Answer::Confirmed;
    switch (errorCode(*answer)) {
    case kErrorCanceled:
    case kErrorNotConfirmed:
        return Answer::Refused;
    case kErrorTimeout:
        return Answer::TimedOut;
    default:
        return Answer::NoAnswer;
    }
}

} // namespace halvo::pinentry
