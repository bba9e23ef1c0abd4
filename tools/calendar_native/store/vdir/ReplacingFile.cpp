/*
 * Fills a hidden sibling file and swaps it in for the real one by rename. The constructor opens
 * the sibling, write() remembers failures in ok_, and place() or the destructor ends the attempt.
 * A negative fd_ means nothing is open, so place() and the destructor then do nothing.
 */
#include "store/vdir/ReplacingFile.h"

#include "io/WriteAll.h"
#include "posix/DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// Private directories for the cache, as the XDG rules ask of ~/.cache too.
bool makeDirectories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirectories(dir.parent_path()))
        return false;
    // EEXIST counts as success: another run may create the directory between the check above and
    // this call.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

ReplacingFile::ReplacingFile(fs::path file) : file_(std::move(file)) {
    if (!makeDirectories(file_.parent_path())) return;
    temporary_ = file_.parent_path() / hiddenName(file_.filename(), ".tmp-XXXXXX");
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
}

ReplacingFile::~ReplacingFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temporary_.c_str());
}

void ReplacingFile::write(std::string_view bytes) {
    ok_ = ok_ && io::writeAll(fd_, bytes);
}

void ReplacingFile::place() {
    if (fd_ < 0) return;
    bool ok = ::close(fd_) == 0 && ok_;
    // Tells the destructor that closing and unlinking are already settled.
    fd_ = -1;
    if (!ok || std::rename(temporary_.c_str(), file_.c_str()) != 0) ::unlink(temporary_.c_str());
}

} // namespace halvo::calendar::vdir
