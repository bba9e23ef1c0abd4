// Opening a file that must be a regular one, never waiting on whatever else
// was put in its place.
#pragma once

#include "io/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace halvo::io {

struct RegularFile {
    Fd fd;                   // none when there is no regular file to read
    struct stat status {};   // the opened file's, when fd is open
    bool notRegular = false; // opened, but a FIFO, a device, a directory...
};

// Opens `name` (relative to `directory` unless absolute; AT_FDCWD for the
// working directory) for reading, with `flags` added (O_NOFOLLOW, O_NOCTTY).
// The open does not block, so a FIFO or a device cannot hold it; the
// descriptor handed back reads as a blocking one. When there is none, errno
// tells why the open or fstat failed (not for notRegular).
RegularFile openRegularFile(int directory, const char* name, int flags = 0);

} // namespace halvo::io
