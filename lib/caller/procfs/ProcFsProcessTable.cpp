#include "ProcFsProcessTable.h"

#include "io/ReadAll.h"
#include "io/RegularFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvo::caller::procfs {

namespace {

constexpr std::size_t kPathBufferBytes = 4096;
// Far above any real Info.plist, and low enough that libplist's recursion
// over the nesting it can hold stays within the stack.
constexpr std::size_t kMaxInfoPlistBytes = 256 * 1024;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
constexpr int kMaxDescriptorTable = 1 << 16;
constexpr std::size_t kMaxMapsBytes = 8 * 1024 * 1024;
// The kernel bounds a process's environment by a quarter of its stack limit;
// a host whose environment is larger than this is refused, not read in part.
constexpr std::size_t kMaxEnvironBytes = 8 * 1024 * 1024;

// The whole of a small regular file, or none. Never blocks on a FIFO or a
// device put where the file is expected.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    io::RegularFile file = io::openRegularFile(AT_FDCWD, path.c_str(), O_NOCTTY);
    if (file.fd.get() < 0) return std::nullopt;
    return io::readAll(file.fd.get(), limit);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> StringEntry(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // The string with its own length: libplist's copy asserts (and so aborts)
    // on a NUL byte inside it, which an XML or binary list may hold.
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (value == nullptr) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(length));
}

} // namespace

pid_t ProcFsProcessTable::getpid() {
    return ::getpid();
}

pid_t ProcFsProcessTable::getppid() {
    pid_t parent = ::getppid();
    if (parent <= 1) return parent;
    // Had the parent exited before it was pinned, this process would have a
    // new parent by now.
    if (!pinParent(::getpid(), parent) || ::getppid() != parent) return 0;
    return parent;
}

bool ProcFsProcessTable::pinParent(pid_t child, pid_t parent) {
    auto parentStat = directories_.stat(parent);
    auto childStat = directories_.stat(child);
    return parentStat && childStat && childStat->parent == parent &&
           parentStat->startTime <= childStat->startTime;
}

std::optional<std::string> ProcFsProcessTable::executablePath(pid_t pid) {
    int directory = directories_.directory(pid);
    if (directory < 0) return std::nullopt;
    struct stat link, dir;
    if (::fstatat(directory, "exe", &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        ::fstat(directory, &dir) != 0 || link.st_dev != dir.st_dev)
        return std::nullopt;
    char buffer[kPathBufferBytes];
    ssize_t n = ::readlinkat(directory, "exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    if (path.front() != '/') return std::nullopt;
    // A deleted file reads as "<path> (deleted)", and a path may since hold
    // another file: only a path that still names the running file counts.
    int running = openExecutable(pid);
    if (running < 0) return std::nullopt;
    struct stat runningStat, named;
    bool same = ::fstat(running, &runningStat) == 0 && ::stat(path.c_str(), &named) == 0 &&
                SameFile(runningStat, named);
    ::close(running);
    if (!same || !directories_.alive(pid)) return std::nullopt;
    return path;
}

int ProcFsProcessTable::openExecutable(pid_t pid) {
    int directory = directories_.directory(pid);
    if (directory < 0) return -1;
    return ::openat(directory, "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

std::optional<pid_t> ProcFsProcessTable::parentOf(pid_t pid) {
    auto fields = directories_.stat(pid);
    if (!fields) return std::nullopt;
    if (fields->parent > 1 && !pinParent(pid, fields->parent)) return std::nullopt;
    return fields->parent;
}

std::optional<bool> ProcFsProcessTable::isTraced(pid_t pid) {
    auto status = directories_.read(pid, "status", kMaxStatusBytes);
    if (!status) return std::nullopt;
    auto tracer = TracerFromStatus(*status);
    if (!tracer || !directories_.alive(pid)) return std::nullopt;
    return *tracer != 0;
}

std::optional<bool> ProcFsProcessTable::startedWithLoaderVariables(pid_t pid) {
    auto environ = directories_.read(pid, "environ", kMaxEnvironBytes);
    // Another user's environment stays closed even to CAP_SYS_PTRACE; what
    // its loader mapped does not.
    if (!environ) return mapsCodeOfOthers(pid);
    if (!directories_.alive(pid)) return std::nullopt;
    return SetsLoaderVariables(*environ);
}

std::optional<bool> ProcFsProcessTable::mapsCodeOfOthers(pid_t pid) {
    auto maps = directories_.read(pid, "maps", kMaxMapsBytes);
    int running = openExecutable(pid);
    struct stat executable;
    bool known = running >= 0 && ::fstat(running, &executable) == 0;
    if (running >= 0) ::close(running);
    if (!maps || !known) return std::nullopt;
    for (const MappedFile& mapped : ExecutableMappings(*maps)) {
        if (mapped.device == executable.st_dev && mapped.inode == executable.st_ino) continue;
        struct stat named;
        if (mapped.path.empty() || mapped.path.front() != '/' ||
            ::stat(mapped.path.c_str(), &named) != 0 || named.st_dev != mapped.device ||
            named.st_ino != mapped.inode || named.st_uid != 0 ||
            (named.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return true;
    }
    if (!directories_.alive(pid)) return std::nullopt;
    return false;
}

std::optional<std::string> ProcFsProcessTable::bundleExecutablePath(const std::string& bundlePath) {
    auto data = ReadSmallFile(bundlePath + "/Contents/Info.plist", kMaxInfoPlistBytes);
    if (!data || data->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> name;
    if (plist_get_node_type(root) == PLIST_DICT) name = StringEntry(root, "CFBundleExecutable");
    plist_free(root);
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    std::string executable = bundlePath + "/Contents/MacOS/" + *name;
    struct stat st;
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return executable;
}

std::string ProcFsProcessTable::resolvingSymlinks(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

bool ProcFsProcessTable::pin(pid_t pid) {
    return directories_.directory(pid) >= 0;
}

bool ProcFsProcessTable::holdsDescriptor(pid_t pid, int descriptor) {
    auto status = directories_.read(pid, "status", kMaxStatusBytes);
    if (!status) return false;
    auto size = DescriptorTableSize(*status);
    // Larger than any broker's table: refused rather than searched at length.
    if (!size || *size > kMaxDescriptorTable) return false;
    bool held = false;
    for (int fd = 3; fd < *size && !held; ++fd)
        held = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, descriptor, fd) == 0;
    return held && directories_.alive(pid);
}

bool ProcFsProcessTable::stillRunning(pid_t pid) {
    // A process stopped by a signal may have been stopped between its exec
    // and its first step, still holding what it was started with.
    auto fields = directories_.stat(pid);
    return fields && fields->state != 'T' && fields->state != 't' && directories_.alive(pid);
}

} // namespace halvo::caller::procfs
