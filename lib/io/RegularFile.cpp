/*
 * Opens without blocking, checks the type on the open descriptor rather than on the path, and
 * hands the descriptor over only once blocking mode is back.
 */
#include "io/RegularFile.h"

namespace halvo::io {

RegularFile openRegularFile(int directory, const char* name, int flags) {
    RegularFile file;
    Fd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
    if (fd.get() < 0 || ::fstat(fd.get(), &file.status) != 0) return file;
    if (!S_ISREG(file.status.st_mode)) {
        file.notRegular = true;
        return file;
    }
    int status = ::fcntl(fd.get(), F_GETFL);
    // Clears just O_NONBLOCK and writes the other status flags back as they were read.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return file;
    file.fd = std::move(fd);
    return file;
}

} // namespace halvo::io
