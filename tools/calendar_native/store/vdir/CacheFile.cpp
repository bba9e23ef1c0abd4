#include "store/vdir/CacheFile.h"

#include "io/ReadAll.h"
#include "io/RegularFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace halvo::calendar::vdir {

std::optional<CacheFile> readCacheFile(const std::filesystem::path& file, std::size_t maxSize) {
    io::RegularFile opened = io::openRegularFile(AT_FDCWD, file.c_str(), O_NOFOLLOW);
    int fd = opened.fd.get();
    if (fd < 0 || opened.status.st_size <= 0 ||
        static_cast<std::size_t>(opened.status.st_size) > maxSize)
        return std::nullopt;
    std::size_t size = static_cast<std::size_t>(opened.status.st_size);
    // Memory populated at once: a fresh buffer's page faults cost more than the copy.
    void* at = ::mmap(nullptr, size + 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) return std::nullopt;
    std::shared_ptr<char> bytes(static_cast<char*>(at), [size](char* p) { ::munmap(p, size + 1); });
    // One byte more than the size is asked for: a file that grew meanwhile is
    // not the one that was measured.
    if (io::readUpTo(fd, {bytes.get(), size + 1}) != size) return std::nullopt;
    return CacheFile{std::shared_ptr<const char>(bytes, bytes.get()), size};
}

} // namespace halvo::calendar::vdir
