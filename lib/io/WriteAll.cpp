/*
 * Loops over write() until the view is empty, while a guard object keeps SIGPIPE blocked for the
 * calling thread. On the way out the guard takes off a SIGPIPE the write left pending, then
 * restores the old mask.
 */
#include "io/WriteAll.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace halvo::io {

namespace {

class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE pending from before the write is not ours to consume, so it is noted here.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        // The calls below can change errno, which the caller reads after a false return.
        int error = errno;
        if (raised_ && !wasPending_) {
            const timespec now{0, 0};
            // Must come before the mask is restored, or the pending signal would be delivered at
            // that moment.
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = error;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
    bool raised_ = false;
};

} // namespace

bool writeAll(int fd, std::string_view bytes) {
    SigpipeHeld held;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) held.raised();
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace halvo::io
