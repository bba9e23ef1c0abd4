/*
 * Gives the calling test mounts that the rest of the system does not see, and puts bind mounts and
 * size-limited tmpfs mounts there. Both mount classes first enter a private mount namespace,
 * directly or through a user namespace, and that move happens at most once and is never undone.
 * They report trouble through failure_ instead of throwing, and their destructors unmount only
 * when it is empty.
 */
#include "support/namespaces.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::test {
namespace {

// Reads errno, so call it straight after the call that failed.
std::string Failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The flush sends the text to the kernel now, so that a refusal shows in the stream's state before
// it is returned.
bool WriteProcFile(const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

constexpr const char* kFiller = ".filler";

} // namespace

// The static runs the attempt once and keeps its answer. unshare moves the calling thread and what
// it starts later, so call this before other threads exist.
std::optional<std::string> IsolateMounts() {
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
        // A new mount namespace can inherit shared propagation, which would carry the test's
        // mounts back to the original one.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Failed("making / private");
        return std::nullopt;
    }();
    return failure;
}

namespace {

// Without the privilege for a mount namespace: one inside a user namespace
// that maps the process's own ids to themselves, so files keep their owners.
std::optional<std::string> IsolateMountsAsUser() {
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        // Read before unshare: in a user namespace without mappings, both calls return the
        // overflow id instead.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        // The kernel refuses CLONE_NEWUSER to a process with more than one thread.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return Failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // Without privilege, gid_map can be written only after setgroups is denied. For uid 1000
        // the map line is "1000 1000 1": one id, the same inside and outside.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map",
                           std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !WriteProcFile("/proc/self/gid_map",
                           std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return "mapping the user namespace's ids failed";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Failed("making / private");
        return std::nullopt;
    }();
    return failure;
}

// A mount namespace of the test's own, with or without the privilege for one.
std::optional<std::string> OwnMountNamespace() {
    auto privileged = IsolateMounts();
    if (!privileged) return std::nullopt;
    auto failure = IsolateMountsAsUser();
    if (!failure) return std::nullopt;
    return "no mount namespace of its own: " + *privileged + "; " + *failure;
}

} // namespace

BoundFile::BoundFile(const std::filesystem::path& source, std::filesystem::path target)
    : target_(std::move(target)) {
    failure_ = OwnMountNamespace();
    if (!failure_ && ::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        failure_ = Failed("binding " + source.string() + " over " + target_.string());
}

BoundFile::~BoundFile() {
    // MNT_DETACH takes the mount away even while something still has a file in it open.
    if (!failure_) ::umount2(target_.c_str(), MNT_DETACH);
}

SmallFileSystem::SmallFileSystem(std::filesystem::path dir, std::size_t bytes)
    : dir_(std::move(dir)) {
    if ((failure_ = OwnMountNamespace())) return;
    // Taken before the mount hides the directory, so that the tmpfs gets the same owner and mode.
    // A directory with mode 0755 owned by 1000:1000 and 65536 bytes give
    // "size=65536,mode=755,uid=1000,gid=1000".
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
        failure_ = Failed("stat " + dir_.string());
        return;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode +
                          ",uid=" + std::to_string(st.st_uid) + ",gid=" + std::to_string(st.st_gid);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        failure_ = Failed("mounting a tmpfs on " + dir_.string());
}

SmallFileSystem::~SmallFileSystem() {
    if (!failure_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fillLeaving(std::size_t room) {
    int fd = ::open((dir_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(Failed("opening the filler"));
    const std::string page(4096, 'x');
    // Writes until the file system takes no more; the end of the file then tells how much fitted.
    while (::write(fd, page.data(), page.size()) > 0) {}
    off_t size = ::lseek(fd, 0, SEEK_END);
    // Rounds room up to whole pages: 5000 gives (5000 + 4095) / 4096 = 2, so 8192 bytes are cut
    // off the end. A negative keep means the file never held that much.
    off_t pages = static_cast<off_t>((room + page.size() - 1) / page.size());
    off_t keep = size - pages * static_cast<off_t>(page.size());
    bool ok = keep >= 0 && ::ftruncate(fd, keep) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("the file system holds less than the room asked for");
}

// fillLeaving has closed its descriptor, so removing the name releases the space at once. Without
// a filler this does nothing.
void SmallFileSystem::free() {
    ::unlink((dir_ / kFiller).c_str());
}

} // namespace halvo::test
