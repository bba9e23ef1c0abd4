#include "ServiceSecret.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::key_service {

namespace {

constexpr std::string_view kAuthLabel = "halvo.key-auth.v1";
constexpr std::string_view kMacLabel = "halvo.token-mac.v1";

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False when the file could not be made; a file someone else made at the
// same moment is left to the read that follows.
bool Create(const std::filesystem::path& path) {
    SecretBytes<ServiceSecret::kSize> fresh;
    if (RAND_priv_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno == EEXIST;
    // The umask may have taken more than the mode allows the owner.
    bool written = ::fchmod(fd.get(), 0600) == 0 &&
                   WriteAll(fd.get(), fresh.data(), fresh.size()) && ::fsync(fd.get()) == 0;
    if (!written) {
        ::unlink(path.c_str());
        return false;
    }
    // Keys outlive a crash only if the secret does.
    Fd directory(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && ::fsync(directory.get()) == 0;
}

} // namespace

std::variant<ServiceSecret, SecretError>
ServiceSecret::OpenOrCreate(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking, so that a FIFO put in its place is refused, not waited on.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP) return SecretError::NotARegularFile;
            if (errno != ENOENT || attempt > 0 || !Create(path)) return SecretError::Unreadable;
            continue;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return SecretError::Unreadable;
        if (!S_ISREG(status.st_mode)) return SecretError::NotARegularFile;
        if ((status.st_mode & 07777) != 0600) return SecretError::WrongMode;
        if (status.st_uid != ::geteuid()) return SecretError::WrongOwner;
        if (status.st_size != static_cast<off_t>(kSize)) return SecretError::WrongSize;
        ServiceSecret secret;
        std::size_t got = 0;
        while (got < kSize) {
            ssize_t n = ::read(fd.get(), secret.secret_.data() + got, kSize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return SecretError::Unreadable;
            got += static_cast<std::size_t>(n);
        }
        return secret;
    }
    return SecretError::Unreadable;
}

SecretBytes<32> ServiceSecret::authValue(const Digest& nonce) const {
    return HmacSha256({secret_.data(), secret_.size()}, {AsBytes(kAuthLabel), nonce});
}

MacKey ServiceSecret::tokenMacKey() const {
    return HmacSha256({secret_.data(), secret_.size()}, {AsBytes(kMacLabel)});
}

} // namespace halvo::key_service
