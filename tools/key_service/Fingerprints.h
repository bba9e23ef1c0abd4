// Fingerprint checks through fprintd on the system bus, for a named user: the
// service's own user needs fprintd's permission to act for other users.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace halvo::key_service::fprintd {

enum class Reader {
    Ready,       // a reader with an enrolled finger of the user
    NotEnrolled, // a reader, but no enrolled finger
    Unavailable, // no bus, no fprintd or no reader
};

struct ReaderState {
    Reader reader = Reader::Unavailable;
    std::vector<std::string> fingers; // the user's enrolled fingers, sorted
};

// Never prompts and never touches the reader.
ReaderState Check(const std::string& user);

enum class Result { Match, NoMatch, NotEnrolled, Unavailable, Failed, TimedOut, Ended };

// One verification of the user's finger.
class Verification {
public:
    // Blocks until a finger matches or not, `timeout` passes, or cancel() is
    // called (Ended).
    Result run(const std::string& user, std::chrono::milliseconds timeout);
    // From any thread: ends a pending run at once and every later one.
    void cancel();

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    GMainContext* running_ = nullptr;
};

} // namespace halvo::key_service::fprintd
