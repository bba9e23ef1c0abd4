#include "Pinentry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::pinentry {

using Clock = std::chrono::steady_clock;

namespace {

// Error values of libgpg-error, compared on their low 16 bits.
constexpr unsigned kTimeout = 62;
constexpr unsigned kCanceled = 99;
constexpr unsigned kNotConfirmed = 114;

// An Assuan line is at most 1000 bytes; anything longer is not a pinentry.
constexpr std::size_t kMaxLine = 4096;

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The file's text when it is a regular file of sane size. Opened without
// blocking, so a FIFO or a device in its place cannot stall the caller.
std::string readConfiguration(const std::filesystem::path& path) {
    constexpr off_t kMaxSize = 1 << 20;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxSize) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

unsigned errorCode(const std::string& line) {
    return static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10)) & 0xFFFFu;
}

// Waits for the child to end without reaping it, so its pid cannot be reused
// while cancel() may still signal it.
bool ended(pid_t pid, bool wait) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

} // namespace

// One running pinentry: its pipes and its process, ended and reaped on every way out.
class Session {
public:
    Session(Prompt& prompt, Clock::time_point deadline) : prompt_(prompt), deadline_(deadline) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string path = prompt.program_.string();
        char* argv[] = {path.data(), nullptr};
        pid_t parent = ::getpid();
        pid_t pid = -1;
        {
            std::lock_guard lock(prompt.mutex_);
            if (!prompt.cancelled_ && null >= 0) pid = ::fork();
            if (pid == 0) {
                // Only async-signal-safe calls between fork and exec. The program
                // starts as if from a fresh session: nothing the tool ignores or
                // blocks, and nothing it prints reaches the tool's own output.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(127);
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                for (int sig = 1; sig < NSIG; ++sig)
                    ::sigaction(sig, &dfl, nullptr);
                sigset_t none;
                ::sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                if (::dup2(toChild[0], STDIN_FILENO) < 0 ||
                    ::dup2(fromChild[1], STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
                    ::_exit(127);
                ::execv(path.c_str(), argv);
                ::_exit(127);
            }
            if (pid > 0) prompt.running_ = pid;
        }
        if (null >= 0) ::close(null);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (pid <= 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            return;
        }
        pid_ = pid;
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~Session() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ <= 0) return;
        // Closing its input ends a pinentry; one that lingers is killed.
        bool gone = false;
        for (int i = 0; i < 20 && !gone && !cancelled(); ++i) {
            gone = ended(pid_, false);
            if (!gone) ::usleep(10000);
        }
        if (!gone) {
            std::lock_guard lock(prompt_.mutex_);
            ::kill(pid_, SIGKILL);
        }
        ended(pid_, true);
        std::lock_guard lock(prompt_.mutex_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        prompt_.running_ = -1;
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool started() const { return pid_ > 0; }
    bool cancelled() {
        std::lock_guard lock(prompt_.mutex_);
        return prompt_.cancelled_;
    }

    bool send(const std::string& line) {
        std::string bytes = line + "\n";
        // A pinentry that died must not raise SIGPIPE in the whole process:
        // block it on this thread and take a pending one back.
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        bool ok = true;
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                timespec zero{};
                if (errno == EPIPE) sigtimedwait(&pipe, nullptr, &zero);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    // The next status line ("OK ..." or "ERR ..."); comments, status and data
    // lines are passed over. None: the program ended, timed out, misbehaved or
    // the prompt was cancelled.
    std::optional<std::string> reply() {
        for (;;) {
            std::optional<std::string> line = readLine();
            if (!line) return std::nullopt;
            if (*line == "OK" || line->starts_with("OK ") || line->starts_with("ERR ")) return line;
            if (line->starts_with("INQUIRE ")) return std::nullopt;
        }
    }

private:
    std::optional<std::string> readLine() {
        for (;;) {
            std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.ends_with('\r')) line.pop_back();
                return line;
            }
            if (buffer_.size() > kMaxLine) return std::nullopt;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p[2] = {{out_, POLLIN, 0}, {prompt_.wakeRead_, POLLIN, 0}};
            int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || p[1].revents != 0) return std::nullopt;
            if (ready == 0) continue;
            char chunk[512];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Prompt& prompt_;
    Clock::time_point deadline_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

std::filesystem::path gnupgHome() {
    if (const char* g = std::getenv("GNUPGHOME"); g && g[0] != '\0') return g;
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0')
        return std::filesystem::path(h) / ".gnupg";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".gnupg";
    return ".gnupg";
}

bool isRunnable(const std::filesystem::path& program) {
    struct stat info {};
    return ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(program.c_str(), X_OK) == 0;
}

std::filesystem::path programFor(const std::filesystem::path& gnupgHome) {
    std::filesystem::path program = "/usr/bin/pinentry";
    std::istringstream conf(readConfiguration(gnupgHome / "gpg-agent.conf"));
    std::string line;
    // As in gpg-agent, a later line overrides an earlier one.
    while (std::getline(conf, line)) {
        line = trim(line);
        if (!line.starts_with("pinentry-program")) continue;
        std::string rest = line.substr(16);
        if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
        rest = trim(rest);
        if (!rest.empty()) program = rest;
    }
    return program;
}

std::string assuanEscape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Prompt::Prompt(std::filesystem::path program) : program_(std::move(program)) {
    int fds[2];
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
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (running_ > 0) ::kill(running_, SIGKILL);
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
    Session session(*this, Clock::now() + limit + std::min(limit, std::chrono::seconds(5)));
    auto noAnswer = [&] { return session.cancelled() ? Answer::Ended : Answer::NoAnswer; };
    if (!session.started()) return noAnswer();
    std::optional<std::string> greeting = session.reply();
    if (!greeting || greeting->starts_with("ERR")) return noAnswer();

    const std::string setup[] = {
        "SETTITLE " + assuanEscape(texts.title), "SETDESC " + assuanEscape(texts.description),
        "SETOK " + assuanEscape(texts.ok),       "SETCANCEL " + assuanEscape(texts.cancel),
        "SETTIMEOUT " + std::to_string(seconds),
    };
    // An option a pinentry does not support is no reason to stop asking.
    for (const std::string& command : setup)
        if (!session.send(command) || !session.reply()) return noAnswer();

    if (!session.send("CONFIRM")) return noAnswer();
    std::optional<std::string> answer = session.reply();
    if (!answer) return noAnswer();
    session.send("BYE");
    if (answer->starts_with("OK")) return Answer::Confirmed;
    switch (errorCode(*answer)) {
    case kCanceled:
    case kNotConfirmed:
        return Answer::Refused;
    case kTimeout:
        return Answer::TimedOut;
    default:
        return Answer::NoAnswer;
    }
}

} // namespace halvo::pinentry
