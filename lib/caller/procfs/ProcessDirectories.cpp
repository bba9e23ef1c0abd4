/*
 * Keeps one open directory, and where possible a pidfd, for each process it is asked about, and
 * parses the text read through them. Each public call goes through pin, so the first one for a pid
 * checks and stores it and later ones reuse the same descriptors. An entry stays until the
 * destructor, so a pid whose process has exited remains tied to the dead one and is not pinned
 * again for a newcomer. The parsers work on text alone and touch none of that state. A caller that
 * reads an entry and then asks alive learns that the process had not exited while it was reading.
 */
#include "ProcessDirectories.h"

#include "io/Fd.h"
#include "io/ReadAll.h"
#include "io/RegularFile.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvo::caller::procfs {

namespace {

constexpr std::size_t kMaxStatBytes = 4096;

// Takes the number off the front of text, so that calls can be chained: "42 (sh)" gives 42 and
// leaves " (sh)". Leading blanks, a plus sign and a value too large for Number all fail, and text
// is then left as it was.
template <class Number> bool ParseNumber(std::string_view& text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool IsProcfs(int fd) {
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where the headers do not know the call, this fails just as a kernel without it does, so pin has
// a single case to handle: a pidfd of -1.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// An entry of the open procfs directory, and of the same procfs: not a file
// mounted over it.
std::optional<std::string> ReadEntry(int directory, const char* entry, std::size_t limit) {
    io::RegularFile file = io::openRegularFile(directory, entry, O_NOFOLLOW);
    struct stat dirStat;
    if (file.fd.get() < 0 || ::fstat(directory, &dirStat) != 0 ||
        file.status.st_dev != dirStat.st_dev)
        return std::nullopt;
    return io::readAll(file.fd.get(), limit);
}

} // namespace

// For "42 (a) b) S 7 ..." the last parenthesis is the one after b, so rest is " S 7 ...", the
// state S and the parent 7. Stopping at the first one would let a process choose its own parent by
// its name.
std::optional<StatFields> ParseStat(std::string_view stat) {
    StatFields fields;
    std::string_view head = stat;
    if (!ParseNumber(head, fields.pid) || !head.starts_with(" (")) return std::nullopt;
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // " <state> <ppid> ..."
    if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    fields.state = rest[1];
    rest.remove_prefix(3);
    if (!ParseNumber(rest, fields.parent)) return std::nullopt;
    // Fields 5 to 21 lie between the parent and the start time.
    for (int field = 5; field <= 22; ++field) {
        // Each pass starts at the space before its field, and removes that space and the field up
        // to the next one. Two spaces in a row make an empty field and are refused, as the count
        // would no longer be right.
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        if (field == 22) {
            // The space after the number shows that it is complete, not cut off at the end of the
            // text.
            if (!ParseNumber(rest, fields.startTime) || !rest.starts_with(' ')) return std::nullopt;
            return fields;
        }
        auto next = rest.find(' ');
        if (next == 0 || next == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(next);
    }
    return std::nullopt;
}

namespace {

// The number on the line "\n<key>\t<number>\n" of a status file.
template <class Number>
std::optional<Number> StatusNumber(std::string_view status, std::string_view key) {
    // The keys passed in begin with a newline, so they match only at the start of a line and not
    // inside another line's value.
    auto at = status.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = status.substr(at + key.size());
    while (rest.starts_with('\t') || rest.starts_with(' '))
        rest.remove_prefix(1);
    Number number = 0;
    // The number has to reach the end of its line: "\t0\n" gives 0, while "\t0 x\n" gives none.
    if (!ParseNumber(rest, number) || !rest.starts_with('\n')) return std::nullopt;
    return number;
}

} // namespace

std::optional<pid_t> TracerFromStatus(std::string_view status) {
    return StatusNumber<pid_t>(status, "\nTracerPid:");
}

std::optional<int> DescriptorTableSize(std::string_view status) {
    auto size = StatusNumber<int>(status, "\nFDSize:");
    // The number is read as signed, so a minus sign parses and has to be turned away here.
    if (!size || *size < 0) return std::nullopt;
    return size;
}

std::vector<MappedFile> ExecutableMappings(std::string_view maps) {
    std::vector<MappedFile> mapped;
    while (!maps.empty()) {
        auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        // "<start>-<end> <perms> <offset> <major>:<minor> <inode>   <path>"
        auto field = [&line]() {
            // Skips the padding, returns the text up to the next space and leaves that space in
            // line for the next call. Past the end of the line it returns an empty view.
            while (line.starts_with(' '))
                line.remove_prefix(1);
            auto space = line.find(' ');
            std::string_view value = line.substr(0, space);
            line.remove_prefix(space == std::string_view::npos ? line.size() : space);
            return value;
        };
        field();
        std::string_view perms = field();
        field();
        std::string_view device = field();
        std::string_view inodeText = field();
        // The path is whatever remains, not one more field, because it may contain spaces itself.
        while (line.starts_with(' '))
            line.remove_prefix(1);
        // In "r-xp" the third character is the execute right. A line without four permission
        // characters is kept as an empty mapping, not dropped, so mapsCodeOfOthers counts it as
        // foreign code.
        if (perms.size() != 4 || perms[2] != 'x') {
            if (perms.size() != 4) mapped.push_back({});
            continue;
        }
        auto hex = [](std::string_view text, unsigned& value) {
            auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
            return error == std::errc() && last == text.data() + text.size();
        };
        unsigned major = 0, minor = 0;
        std::uint64_t inode = 0;
        auto colon = device.find(':');
        // ParseNumber has to run before the test for empty, since it removes the digits it read:
        // "12x" leaves "x" and fails. The device is in hexadecimal, so "08:10" means major 8,
        // minor 16.
        bool read = colon != std::string_view::npos && hex(device.substr(0, colon), major) &&
                    hex(device.substr(colon + 1), minor) && ParseNumber(inodeText, inode) &&
                    inodeText.empty();
        if (!read) {
            mapped.push_back({});
            continue;
        }
        if (inode == 0) continue;
        // Packed with makedev, the device can be compared directly with the st_dev of a stat.
        mapped.push_back({makedev(major, minor), static_cast<ino_t>(inode), std::string(line)});
    }
    return mapped;
}

bool SetsLoaderVariables(std::string_view environ) {
    constexpr std::string_view kNames[] = {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="};
    while (!environ.empty()) {
        auto end = environ.find('\0');
        std::string_view entry = environ.substr(0, end);
        // The equals sign in each name keeps longer names from matching, and an entry no longer
        // than the name, such as "LD_AUDIT=", has an empty value and does not count.
        for (std::string_view name : kNames)
            if (entry.starts_with(name) && entry.size() > name.size()) return true;
        if (end == std::string_view::npos) break;
        environ.remove_prefix(end + 1);
    }
    return false;
}

ProcessDirectories::ProcessDirectories() = default;

ProcessDirectories::~ProcessDirectories() {
    // An entry is stored only after its directory was opened, so just the pidfd can be -1 here.
    for (auto& [pid, p] : pinned_) {
        ::close(p.directory);
        if (p.pidfd >= 0) ::close(p.pidfd);
    }
    if (proc_ >= 0) ::close(proc_);
}

ProcessDirectories::Pinned* ProcessDirectories::pin(pid_t pid) {
    if (pid <= 0) return nullptr;
    // The pointer stays valid while other pids are added, because a std::map does not move its
    // elements.
    if (auto it = pinned_.find(pid); it != pinned_.end()) return &it->second;
    if (proc_ < 0) {
        io::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (proc.get() < 0 || !IsProcfs(proc.get())) return nullptr;
        // A procfs of another pid namespace knows this process under another
        // number, or not at all.
        char self[32];
        // The link "self" holds the reader's pid as this procfs numbers it. readlinkat adds no
        // terminating NUL, so the length it returns bounds the comparison.
        ssize_t n = ::readlinkat(proc.get(), "self", self, sizeof self);
        std::string own = std::to_string(::getpid());
        if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != own) return nullptr;
        proc_ = proc.release();
    }
    io::Fd directory(::openat(proc_, std::to_string(pid).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat procStat, dirStat;
    if (directory.get() < 0 || !IsProcfs(directory.get()) || ::fstat(proc_, &procStat) != 0 ||
        ::fstat(directory.get(), &dirStat) != 0 || procStat.st_dev != dirStat.st_dev)
        return nullptr;
    // Taken after the directory: a pid recycled in between leaves the
    // directory reading nothing, so the stat below fails. The directory
    // alone already pins the process, so a kernel or sandbox without pidfds
    // only loses the second check.
    io::Fd pidfd(PidfdOpen(pid));

    auto fields = ParseStat(ReadEntry(directory.get(), "stat", kMaxStatBytes).value_or(""));
    if (!fields || fields->pid != pid) return nullptr;
    // Nothing is stored before every check has passed, so a failed pin leaves no entry and the
    // next call tries afresh.
    Pinned& kept = pinned_[pid];
    kept = {directory.release(), pidfd.release(), fields->startTime};
    return &kept;
}

// The descriptor still belongs to this object, so callers must not close it.
int ProcessDirectories::directory(pid_t pid) {
    Pinned* p = pin(pid);
    return p ? p->directory : -1;
}

std::optional<std::string> ProcessDirectories::read(pid_t pid, const char* entry,
                                                    std::size_t limit) {
    Pinned* p = pin(pid);
    if (p == nullptr) return std::nullopt;
    return ReadEntry(p->directory, entry, limit);
}

std::optional<StatFields> ProcessDirectories::stat(pid_t pid) {
    Pinned* p = pin(pid);
    if (p == nullptr) return std::nullopt;
    auto fields = ParseStat(read(pid, "stat", kMaxStatBytes).value_or(""));
    if (!fields || fields->pid != pid || fields->startTime != p->startTime) return std::nullopt;
    return fields;
}

bool ProcessDirectories::alive(pid_t pid) {
    Pinned* p = pin(pid);
    if (p == nullptr || !stat(pid)) return false;
    if (p->pidfd < 0) return true;
    // Readable once the process has exited. Unlike a signal 0, this needs no
    // right to signal it, which the key service has over no broker.
    struct pollfd exited {
        p->pidfd, POLLIN, 0
    };
    // The zero timeout makes this a check that does not wait. A zombie still has a stat but its
    // pidfd is readable, so it counts as gone; a failing poll counts as gone too.
    return ::poll(&exited, 1, 0) == 0;
}

} // namespace halvo::caller::procfs
