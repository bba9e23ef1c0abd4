#include "ServiceSecret.h"

#include "io/Fd.h"
#include "io/ReadAll.h"
#include "io/RegularFile.h"
#include "io/WriteAll.h"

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

// False when the file could not be made; a file someone else made at the
// same moment is left to the read that follows.
bool Create(const std::filesystem::path& path) {
    SecretBytes<ServiceSecret::kSize> fresh;
    if (RAND_priv_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    io::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno == EEXIST;
    // The umask may have taken more than the mode allows the owner.
    bool written =
        ::fchmod(fd.get(), 0600) == 0 &&
        io::writeAll(fd.get(), {reinterpret_cast<const char*>(fresh.data()), fresh.size()}) &&
        ::fsync(fd.get()) == 0;
    if (!written) {
        ::unlink(path.c_str());
        return false;
    }
    // Keys outlive a crash only if the secret does.
    io::Fd directory(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && ::fsync(directory.get()) == 0;
}

} // namespace

std::variant<ServiceSecret, SecretError>
ServiceSecret::OpenOrCreate(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A FIFO put in its place is refused, not waited on.
        io::RegularFile file = io::openRegularFile(AT_FDCWD, path.c_str(), O_NOFOLLOW);
        const struct stat& status = file.status;
        if (file.notRegular) return SecretError::NotARegularFile;
        if (file.fd.get() < 0) {
            if (errno == ELOOP) return SecretError::NotARegularFile;
            if (errno != ENOENT || attempt > 0 || !Create(path)) return SecretError::Unreadable;
            continue;
        }
        if ((status.st_mode & 07777) != 0600) return SecretError::WrongMode;
        if (status.st_uid != ::geteuid()) return SecretError::WrongOwner;
        if (status.st_size != static_cast<off_t>(kSize)) return SecretError::WrongSize;
        ServiceSecret secret;
        std::span<char> into(reinterpret_cast<char*>(secret.secret_.data()), kSize);
        if (io::readUpTo(file.fd.get(), into) != kSize) return SecretError::Unreadable;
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
