/*
 * Opens a cache file without following a final symbolic link and hands out its bytes as one shared
 * block, mapped where the file system allows it and read into memory otherwise; the last owner of
 * the pointer unmaps or frees them.
 */
#include "store/vdir/MappedFile.h"

#include "io/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::calendar::vdir {

std::optional<MappedFile> mapFile(const std::filesystem::path& file, std::size_t maxSize) {
    io::RegularFile opened = io::openRegularFile(AT_FDCWD, file.c_str(), O_NOFOLLOW);
    int fd = opened.fd.get();
    if (fd < 0) return std::nullopt;
    std::optional<MappedFile> out;
    // An empty file gives none, as mmap refuses a length of zero.
    if (opened.status.st_size > 0 && static_cast<std::size_t>(opened.status.st_size) <= maxSize) {
        std::size_t size = static_cast<std::size_t>(opened.status.st_size);
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at != MAP_FAILED) {
            // The mapping stays valid after the descriptor is closed; the deleter keeps the size
            // because munmap needs it.
            out = MappedFile{std::shared_ptr<const char>(
                                 static_cast<const char*>(at),
                                 [size](const char* p) { ::munmap(const_cast<char*>(p), size); }),
                             size};
        } else {
            // A file system that cannot map files: read it.
            std::size_t got = 0;
            std::shared_ptr<char[]> bytes(new char[size]);
            while (got < size) {
                ssize_t n = ::read(fd, bytes.get() + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // A file that ends early gives none rather than a partly filled block.
            if (got == size)
                out = MappedFile{std::shared_ptr<const char>(bytes, bytes.get()), size};
        }
    }
    return out;
}

} // namespace halvo::calendar::vdir
