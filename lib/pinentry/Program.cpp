/*
 * Finds the pinentry path by going through gpg-agent.conf line by line, starting from a default
 * that a valid setting replaces. A file that is missing, not regular or too large gives an empty
 * text, so the default stands. programFor() does not test the path it returns; that is left to
 * isRunnable().
 */
#include "pinentry/Program.h"

#include "io/RegularFile.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::pinentry {

namespace {

// Carriage returns count as blanks, so lines ending in CRLF parse too. A string of blanks alone
// gives an empty one.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The file's text when it is a regular file of sane size; a FIFO or a device
// in its place cannot stall the caller.
std::string readConfiguration(const std::filesystem::path& path) {
    constexpr off_t kMaxSize = 1 << 20;
    io::RegularFile file = io::openRegularFile(AT_FDCWD, path.c_str(), O_NOCTTY);
    std::string text;
    if (file.fd.get() >= 0 && file.status.st_size <= kMaxSize) {
        char chunk[4096];
        ssize_t n;
        // An interrupted read is tried again; another error ends the loop and keeps the text read
        // so far.
        while ((n = ::read(file.fd.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

std::filesystem::path gnupgHome() {
    // A variable that is set but empty counts as unset and falls through to the next source.
    if (const char* g = std::getenv("GNUPGHOME"); g && g[0] != '\0') return g;
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0')
        return std::filesystem::path(h) / ".gnupg";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".gnupg";
    // The last resort is relative to the working directory.
    return ".gnupg";
}

bool isRunnable(const std::filesystem::path& program) {
    struct stat info {};
    // stat() follows symbolic links, so a link to an executable regular file passes.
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
        // The keyword is 16 characters long and must be followed by a blank, so a longer option
        // name that begins with it is not taken for it. A line with the keyword alone is skipped
        // and leaves the earlier choice in place.
        if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
        rest = trim(rest);
        if (!rest.empty()) program = rest;
    }
    return program;
}

} // namespace halvo::pinentry
