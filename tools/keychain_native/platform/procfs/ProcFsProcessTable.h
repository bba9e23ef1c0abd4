// The process table on Linux: executable paths from /proc/<pid>/exe, parent
// ids from /proc/<pid>/stat, and application bundles whose Contents/Info.plist
// (XML or binary) names the main executable under Contents/MacOS/.
#pragma once

#include "../ProcessTable.h"

#include <optional>
#include <string>
#include <string_view>

namespace halvo::keychain::procfs {

// The parent id in the text of /proc/<pid>/stat: the fourth field, read after
// the last ')' because the command name in parentheses may hold anything.
std::optional<pid_t> ParentFromStat(std::string_view stat);

class ProcFsProcessTable final : public ProcessTable {
public:
    pid_t getpid() override;
    pid_t getppid() override;
    // None when the link cannot be read, or names a file that is no longer
    // the one the process runs (deleted or replaced since it started).
    std::optional<std::string> executablePath(pid_t pid) override;
    std::optional<pid_t> parentOf(pid_t pid) override;
    std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) override;
    // The path with every link resolved; unchanged when it cannot be resolved.
    std::string resolvingSymlinks(const std::string& path) override;
};

} // namespace halvo::keychain::procfs
