/*
 * Speaks the client's side of a line protocol with a pinentry over two descriptors. send() writes
 * one command line, and reply() then reads lines until a status line ends the exchange, so each
 * command needs its reply read before the next is sent. readLine() cuts lines out of buffer_,
 * which keeps surplus bytes between calls, and waits on the program's output and the stop
 * descriptor together.
 */
#include "pinentry/Assuan.h"

#include "io/WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace halvo::pinentry {

namespace {

// An Assuan line is at most 1000 bytes; anything longer is not a pinentry.
constexpr std::size_t kMaxLine = 4096;

} // namespace

// A raw line break would end the command early, and a bare percent sign would be taken for an
// escape: "50%" and a newline become "50%25%0A". Bytes from 0x80 up pass through, so UTF-8 text
// stays as it is.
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

unsigned errorCode(const std::string& line) {
    // The 4 skips "ERR ", so the line must begin with that. The bits above the low 16 are dropped:
    // "ERR 83886179 cancelled" is 5 * 16777216 + 99 and gives 99, kErrorCanceled.
    return static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10)) & 0xFFFFu;
}

bool AssuanChannel::send(const std::string& line) {
    // A pinentry that died must not end the process.
    return io::writeAll(input_, line + "\n");
}

std::optional<std::string> AssuanChannel::reply(std::string* data) {
    for (;;) {
        std::optional<std::string> line = readLine();
        if (!line) return std::nullopt;
        if (*line == "OK" || line->starts_with("OK ") || line->starts_with("ERR ")) return line;
        // Copies from position 2, after "D "; several data lines are joined in order.
        if (data && line->starts_with("D ")) data->append(*line, 2);
        // An inquiry waits for data from the client, which this channel does not supply, so the
        // conversation is given up.
        if (line->starts_with("INQUIRE ")) return std::nullopt;
    }
}

std::optional<std::string> AssuanChannel::readLine() {
    for (;;) {
        std::size_t nl = buffer_.find('\n');
        // A line already buffered is returned without polling; what follows it stays for the next
        // call.
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.ends_with('\r')) line.pop_back();
            return line;
        }
        // Reached only while the buffer holds no complete line, so it bounds one unfinished line
        // and not the whole conversation.
        if (buffer_.size() > kMaxLine) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p[2] = {{output_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // The wait is cut to 60 seconds at most, which keeps the cast to int in range. A poll that
        // ends with nothing ready goes round again, and the deadline is checked anew.
        int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR) continue;
        // The stop descriptor is looked at first, so a stop wins even when output is ready as
        // well.
        if (ready < 0 || p[1].revents != 0) return std::nullopt;
        if (ready == 0) continue;
        char chunk[512];
        ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace halvo::pinentry
