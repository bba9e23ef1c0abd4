// Process ids, executable paths, bundles and open files, as the caller
// check uses them.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace halvo::caller {

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual pid_t getpid() = 0;
    virtual pid_t getppid() = 0;
    // The executable path of pid as raw bytes; none when it cannot be read.
    virtual std::optional<std::string> executablePath(pid_t pid) = 0;
    // The parent of pid from its process record; none when the record cannot
    // be read or is empty (the process has gone away).
    virtual std::optional<pid_t> parentOf(pid_t pid) = 0;
    // Whether a debugger or tracer is attached to pid; none when that cannot
    // be read.
    virtual std::optional<bool> isTraced(pid_t pid) = 0;
    // Whether pid was started with variables that make the dynamic loader
    // load code of the starter's choosing; none when that cannot be read.
    virtual std::optional<bool> startedWithLoaderVariables(pid_t pid) = 0;
    // The main executable of the bundle directory; none when there is no such bundle.
    virtual std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) = 0;
    virtual std::string resolvingSymlinks(const std::string& path) = 0;

    // For a check of another process, whose pid the bus gave: takes hold of
    // pid (its start time, and a pidfd where the kernel has one) before
    // anything is read of it; false when it has gone.
    virtual bool pin(pid_t pid) = 0;
    // Whether the pinned pid holds, at a descriptor above 2, the very open
    // file that this process holds at descriptor (a duplicate of one of its
    // descriptors, such as one passed over a socket).
    virtual bool holdsDescriptor(pid_t pid, int descriptor) = 0;
    // Whether the pinned pid is still the process it was pinned as, alive
    // and not stopped.
    virtual bool stillRunning(pid_t pid) = 0;
};

} // namespace halvo::caller
