#include "pinentry/Program.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvo::pinentry {

std::filesystem::path programFor(std::string_view configured) {
    // A relative name would be found from wherever the tool was started.
    if (configured.starts_with('/')) return std::filesystem::path(configured);
    return kSystemProgram;
}

bool isRunnable(const std::filesystem::path& program) {
    struct stat info {};
    // stat() follows symbolic links, so a link to an executable regular file passes.
    return ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(program.c_str(), X_OK) == 0;
}

} // namespace halvo::pinentry
