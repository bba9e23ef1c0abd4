/*
 * Answers from the file system which file a process runs, which process is its parent and which
 * executable a bundle names. Input that cannot be read or lacks the expected form gives no result,
 * except in resolvingSymlinks(), which returns its argument. Process status and Info.plist share
 * one size-limited reader and are parsed separately afterwards. Nothing is kept between calls, so
 * an answer describes only the moment it was read.
 */
#include "ProcFsProcessTable.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::keychain::procfs {

namespace {

constexpr std::size_t kPathBufferBytes = 4096;
// Far above any real Info.plist, and low enough that libplist's recursion
// over the nesting it can hold stays within the stack.
constexpr std::size_t kMaxInfoPlistBytes = 256 * 1024;
constexpr std::size_t kMaxStatBytes = 4096;

std::string ProcPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The whole of a small regular file, or none. Never blocks on a FIFO or a
// device put where the file is expected.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit,
                                         bool regularOnly) {
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return below. It holds the address of fd, which is declared
    // first and so outlives it.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st;
    // Checks the open descriptor, not the path, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || (regularOnly && !S_ISREG(st.st_mode))) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // The limit is inclusive, and a longer file gives none rather than a cut text: with a
        // limit of 4096, 4096 bytes pass, and one more byte in the next read makes 4097 and fails.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The node still belongs to dict and is not freed here; the string value is libplist's allocated
// copy, freed once it has been copied into text.
std::optional<std::string> StringEntry(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (value == nullptr) return std::nullopt;
    std::string text = value;
    std::free(value);
    return text;
}

} // namespace

std::optional<pid_t> ParentFromStat(std::string_view stat) {
    // For "42 (a) b) S 7 42 ..." the last ')' leaves " S 7 42 ...". Dropping three characters
    // leaves " 7 42 ..." without its leading space, so parsing starts at the 7.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // " <state> <ppid> ..."
    if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    pid_t parent = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // A space must follow the number, so a text cut in the middle of it is refused instead of
    // giving a shorter, wrong id. A number too large for pid_t is refused through error.
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != ' ')
        return std::nullopt;
    return parent;
}

pid_t ProcFsProcessTable::getpid() {
    return ::getpid();
}

pid_t ProcFsProcessTable::getppid() {
    return ::getppid();
}

std::optional<std::string> ProcFsProcessTable::executablePath(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = ProcPath(pid, "exe");
    char buffer[kPathBufferBytes];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink() adds no NUL and cuts a long target silently, so a full buffer may hold half a
    // path: 4095 bytes is the longest accepted.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    if (path.front() != '/') return std::nullopt;
    // A deleted file reads as "<path> (deleted)", and a path may since hold
    // another file: only a path that still names the running file counts.
    struct stat running, named;
    // stat() on the proc link reaches the running file itself even after its name is gone, which
    // gives the identity to compare the named file with.
    if (::stat(link.c_str(), &running) != 0 || ::stat(path.c_str(), &named) != 0 ||
        !SameFile(running, named))
        return std::nullopt;
    return path;
}

std::optional<pid_t> ProcFsProcessTable::parentOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = ReadSmallFile(ProcPath(pid, "stat"), kMaxStatBytes, false);
    if (!stat || stat->empty()) return std::nullopt;
    return ParentFromStat(*stat);
}

std::optional<std::string> ProcFsProcessTable::bundleExecutablePath(const std::string& bundlePath) {
    auto data = ReadSmallFile(bundlePath + "/Contents/Info.plist", kMaxInfoPlistBytes, true);
    if (!data || data->empty()) return std::nullopt;
    plist_t root = nullptr;
    // The size limit of the read keeps the cast from losing bits. Success is judged by root, which
    // stays null when nothing was parsed.
    plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> name;
    if (plist_get_node_type(root) == PLIST_DICT) name = StringEntry(root, "CFBundleExecutable");
    plist_free(root);
    // The name must be a single path component, so "../x" cannot lead out of Contents/MacOS. The
    // explicit length 2 keeps the NUL in the searched set, where a plain literal would end before
    // it.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    std::string executable = bundlePath + "/Contents/MacOS/" + *name;
    struct stat st;
    // stat() follows links, so a link to a regular file is accepted, while a directory is not.
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return executable;
}

std::string ProcFsProcessTable::resolvingSymlinks(const std::string& path) {
    // realpath() with a caller's buffer needs room for PATH_MAX bytes.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

} // namespace halvo::keychain::procfs
