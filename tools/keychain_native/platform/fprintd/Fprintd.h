// Fingerprint checks through fprintd on the system bus.
#pragma once

#include <chrono>
#include <mutex>

typedef struct _GMainContext GMainContext;

namespace halvo::keychain::fprintd {

enum class Reader {
    Ready,       // a reader with an enrolled finger of the current user
    NotEnrolled, // a reader, but no enrolled finger
    Unavailable, // no bus, no fprintd or no reader
};

// Never prompts and never touches the reader.
Reader Check();

enum class Result { Match, NoMatch, NotEnrolled, Unavailable, Failed, TimedOut, Ended };

// One verification of the current user's finger.
class Verification {
public:
    // Blocks until a finger matches or not, `timeout` passes, or cancel() is
    // called (Ended).
    Result run(std::chrono::milliseconds timeout);
    // From any thread: ends a pending run at once and every later one.
    void cancel();

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    GMainContext* running_ = nullptr;
};

} // namespace halvo::keychain::fprintd
