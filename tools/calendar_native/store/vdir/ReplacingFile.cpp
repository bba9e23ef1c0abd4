/*
 * A cache file that cannot be written is simply not replaced: if its directory cannot be made, no
 * temporary file exists, and writing and placing do nothing.
 */
#include "store/vdir/ReplacingFile.h"

#include <cerrno>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// Private directories for the cache, as the XDG rules ask of ~/.cache too.
bool makeDirectories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirectories(dir.parent_path()))
        return false;
    // mkdir makes one level, so the parents came first. EEXIST counts as success because another
    // run may create the directory after the check above.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

ReplacingFile::ReplacingFile(fs::path file) : file_(std::move(file)) {
    if (makeDirectories(file_.parent_path())) temporary_.emplace(file_);
}

void ReplacingFile::write(std::string_view bytes) {
    if (temporary_) temporary_->write(bytes);
}

void ReplacingFile::place() {
    if (!temporary_) return;
    if (std::optional<fs::path> written = temporary_->finish(file::Flush::No))
        file::renameInto(*written, file_, file::Flush::No);
}

} // namespace halvo::calendar::vdir
