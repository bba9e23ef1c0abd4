/*
 * Opens a cache file once and copies ranges out of its descriptor, either into memory that the
 * result owns or into a string the caller reuses. CacheWindow builds on the second way and goes
 * back to the file only when its buffer does not cover the request.
 */
#include "store/vdir/CacheFile.h"

#include "io/ReadAll.h"
#include "io/RegularFile.h"

#include <algorithm>
#include <fcntl.h>
#include <span>
#include <sys/mman.h>

namespace halvo::calendar::vdir {

std::optional<CacheFile> openCacheFile(const std::filesystem::path& file, std::size_t maxSize) {
    io::RegularFile opened = io::openRegularFile(AT_FDCWD, file.c_str(), O_NOFOLLOW);
    if (opened.fd.get() < 0 || opened.status.st_size <= 0 ||
        static_cast<std::size_t>(opened.status.st_size) > maxSize)
        return std::nullopt;
    return CacheFile{std::move(opened.fd), static_cast<std::uint64_t>(opened.status.st_size)};
}

std::optional<CacheBytes> CacheFile::part(std::uint64_t at, std::size_t n) const {
    // mmap refuses a length of zero, so an empty part gets a small allocation and still has a
    // non-null pointer.
    if (n == 0) return CacheBytes{std::shared_ptr<const char>(std::make_shared<char>()), 0};
    // Memory populated at once: a fresh buffer's page faults cost more than the copy.
    void* into = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (into == MAP_FAILED) return std::nullopt;
    // The deleter carries the length munmap needs, and also frees the mapping when the read below
    // falls short.
    std::shared_ptr<char> bytes(static_cast<char*>(into), [n](char* p) { ::munmap(p, n); });
    if (io::readUpToAt(fd.get(), {bytes.get(), n}, at) != n) return std::nullopt;
    return CacheBytes{std::shared_ptr<const char>(bytes, bytes.get()), n};
}

bool CacheFile::partInto(std::string& into, std::uint64_t at, std::size_t n) const {
    into.resize(n);
    return io::readUpToAt(fd.get(), std::span<char>(into.data(), n), at) == n;
}

std::optional<std::string_view> CacheWindow::read(const CacheFile& file, std::uint64_t at,
                                                  std::size_t n, std::uint64_t end) {
    // The offset is subtracted only once `at` is known not to lie before the window. With 100
    // bytes held from 1000, 40 bytes at 1050 are served from memory; 60 would refill.
    if (at < at_ || at - at_ > bytes_.size() || n > bytes_.size() - (at - at_)) {
        at_ = at;
        std::uint64_t want = std::max<std::uint64_t>(n, size_);
        if (at > end || !file.partInto(bytes_, at, std::min(want, end - at)) || bytes_.size() < n) {
            // A failed read may have left bytes behind that must not serve a later request.
            bytes_.clear();
            return std::nullopt;
        }
    }
    return std::string_view(bytes_).substr(at - at_, n);
}

} // namespace halvo::calendar::vdir
