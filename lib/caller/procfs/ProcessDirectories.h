// The directories of /proc that the caller check reads, taken only from a
// real procfs and held open: a program of the same user may mount a tmpfs or
// another process's directory over /proc/<pid> (or over /proc) in a mount
// namespace of its own, and a pid may be recycled while it is looked at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace halvo::caller::procfs {

// The fields of /proc/<pid>/stat the check uses. The command name in
// parentheses may hold anything, so the fields after it are read after the
// last ')'.
struct StatFields {
    pid_t pid = 0;
    pid_t parent = 0;
    std::uint64_t startTime = 0; // clock ticks after boot
    char state = 0;              // 'R', 'S', 'T' (stopped), 't' (stopped by a tracer)...
};
std::optional<StatFields> ParseStat(std::string_view stat);

// The TracerPid of /proc/<pid>/status; none when the line is missing or malformed.
std::optional<pid_t> TracerFromStatus(std::string_view status);
// The FDSize of /proc/<pid>/status: how many descriptors its table has room for.
std::optional<int> DescriptorTableSize(std::string_view status);

// The dynamic loader's variables that load code into a process: LD_PRELOAD,
// LD_AUDIT, LD_LIBRARY_PATH. True when the NUL-separated environment block
// sets any of them to a non-empty value.
bool SetsLoaderVariables(std::string_view environ);

// A file mapped executable into a process, from a line of /proc/<pid>/maps.
struct MappedFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path; // as the kernel shows it: may end in " (deleted)"
};
// The executable mappings of files; anonymous ones and the kernel's own
// ([vdso]) are left out. A line that cannot be read gives a mapping with no
// path, which names no file.
std::vector<MappedFile> ExecutableMappings(std::string_view maps);

class ProcessDirectories {
public:
    ProcessDirectories();
    ~ProcessDirectories();
    ProcessDirectories(const ProcessDirectories&) = delete;
    ProcessDirectories& operator=(const ProcessDirectories&) = delete;

    // The open directory of pid, or -1. The first call pins the process: its
    // directory is opened without following links and must be procfs, a
    // pidfd is taken where the kernel has one, and its stat must name pid.
    // Everything read through the descriptor then belongs to that process, and
    // to nothing else once it has gone.
    int directory(pid_t pid);
    // The stat of the pinned pid, read again; none once the process has gone,
    // or when it no longer has the start time it was pinned with.
    std::optional<StatFields> stat(pid_t pid);
    // Whether the pinned process is still alive (through its pidfd where the
    // kernel has one).
    bool alive(pid_t pid);

    // Reads a small file of the pinned process's directory; none when it
    // cannot be read whole within limit bytes.
    std::optional<std::string> read(pid_t pid, const char* entry, std::size_t limit);

private:
    struct Pinned {
        int directory = -1;
        int pidfd = -1;
        std::uint64_t startTime = 0;
    };
    Pinned* pin(pid_t pid);

    int proc_ = -1; // /proc, checked to be a procfs that knows this process as itself
    std::map<pid_t, Pinned> pinned_;
};

} // namespace halvo::caller::procfs
