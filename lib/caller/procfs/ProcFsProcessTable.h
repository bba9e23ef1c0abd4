// The process table on Linux, read only from a real procfs through pinned
// process directories (ProcessDirectories.h): executable paths from
// /proc/<pid>/exe, parent ids and start times from /proc/<pid>/stat, tracers
// from /proc/<pid>/status and the loader's variables from /proc/<pid>/environ;
// and application bundles whose Contents/Info.plist (XML or binary) names the
// main executable under Contents/MacOS/.
#pragma once

#include "../ProcessTable.h"
#include "ProcessDirectories.h"

#include <optional>
#include <string>

namespace halvo::caller::procfs {

class ProcFsProcessTable final : public ProcessTable {
public:
    pid_t getpid() override;
    // 0 when the parent cannot be pinned as this process's parent.
    pid_t getppid() override;
    // None when the link cannot be read, or names a file that is no longer
    // the one the process runs (deleted or replaced since it started).
    std::optional<std::string> executablePath(pid_t pid) override;
    // None as well when the parent went away while it was looked at.
    std::optional<pid_t> parentOf(pid_t pid) override;
    std::optional<bool> isTraced(pid_t pid) override;
    // Where pid's environment cannot be read (another user's process), true
    // when it runs code mapped from a file that root does not own, or that
    // others may write, other than its executable: the code such a variable
    // brings, read from what the loader did.
    std::optional<bool> startedWithLoaderVariables(pid_t pid) override;
    std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) override;
    // The path with every link resolved; unchanged when it cannot be resolved.
    std::string resolvingSymlinks(const std::string& path) override;
    bool pin(pid_t pid) override;
    // Compared with kcmp, descriptor by descriptor up to the size of pid's
    // descriptor table: another user's fd/ would need the right to read any
    // directory, kcmp only the right to inspect the process (CAP_SYS_PTRACE).
    bool holdsDescriptor(pid_t pid, int descriptor) override;
    // False too for a process stopped by a signal or a tracer.
    bool stillRunning(pid_t pid) override;

    // The running executable of pid, opened through its pinned directory; -1
    // when it cannot be opened. The caller owns the descriptor.
    int openExecutable(pid_t pid);

private:
    // Pins parent and checks that it is still child's parent and started
    // before it, so a parent that exited and whose pid was taken again
    // meanwhile is not mistaken for it.
    bool pinParent(pid_t child, pid_t parent);
    std::optional<bool> mapsCodeOfOthers(pid_t pid);

    ProcessDirectories directories_;
};

} // namespace halvo::caller::procfs
