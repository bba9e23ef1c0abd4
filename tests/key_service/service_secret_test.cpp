// The service secret's file: made once, then read only as the service made it.
#include "ServiceSecret.h"
#include "support/process.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::key_service {
namespace {

namespace fs = std::filesystem;

// First byte 7, the rest zero. Fixed, so that two equal values mean two equal secrets.
const Digest kNonce{7};

// The tests compare secrets through a value derived from them. Any error from opening gives no
// value.
std::optional<SecretBytes<32>> AuthValueFrom(const fs::path& path) {
    auto secret = ServiceSecret::OpenOrCreate(path);
    if (!std::holds_alternative<ServiceSecret>(secret)) return std::nullopt;
    return std::get<ServiceSecret>(secret).authValue(kNonce);
}

std::optional<SecretError> ErrorFrom(const fs::path& path) {
    auto secret = ServiceSecret::OpenOrCreate(path);
    if (auto* error = std::get_if<SecretError>(&secret)) return *error;
    return std::nullopt;
}

void WriteFile(const fs::path& path, std::size_t size, mode_t mode) {
    // The stream is a temporary, closed at the end of this statement. The mode is set afterwards,
    // so the umask has no say in it and even 04600 comes out exactly.
    std::ofstream(path) << std::string(size, 'k');
    fs::permissions(path, static_cast<fs::perms>(mode));
}

TEST(ServiceSecret, IsMadeOnceWithMode0600AndReadAgain) {
    test::TempDir dir;
    fs::path path = dir.path() / "secret";
    // A umask that leaves the owner no write still gives the owner's 0600.
    mode_t umask = ::umask(0277);
    // Creating a file with 0600 under this umask gives 0400, since 0277 takes the owner's write
    // bit. The umask belongs to the whole process and is put back before any assertion can leave
    // the test.
    auto first = AuthValueFrom(path);
    ::umask(umask);
    ASSERT_TRUE(first);
    struct stat status {};
    // lstat, so that a link would be seen as a link and not as the file it leads to.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_size, 32);

    auto again = AuthValueFrom(path);
    ASSERT_TRUE(again);
    // The same value shows that the second call read the file; a different value for another path
    // shows that the secret is not a constant.
    EXPECT_EQ(again->bytes, first->bytes);
    auto other = AuthValueFrom(dir.path() / "other");
    ASSERT_TRUE(other);
    EXPECT_NE(other->bytes, first->bytes);

    auto secret = std::get<ServiceSecret>(ServiceSecret::OpenOrCreate(path));
    EXPECT_NE(secret.authValue(Digest{8}).bytes, first->bytes) << "each nonce its own value";
    // The MAC key and the authorization values come from one secret but must not coincide.
    EXPECT_NE(secret.tokenMacKey().bytes, first->bytes);
}

TEST(ServiceSecret, RefusesAFileItDidNotMakeAsItMakesOne) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path& secret, const fs::path& dir)> make; // false: skip
        // No value means that the file has to be accepted.
        std::optional<SecretError> error;
    };
    const Case cases[] = {
        {"as made", [](auto& p, auto&) { return WriteFile(p, 32, 0600), true; }, std::nullopt},
        {"a link to a good file",
         [](auto& p, auto& d) {
             // The target has the right size and mode, so the link is the sole reason to refuse.
             WriteFile(d / "target", 32, 0600);
             fs::create_symlink(d / "target", p);
             return true;
         },
         SecretError::NotARegularFile},
        {"a link to nothing",
         [](auto& p, auto& d) { return fs::create_symlink(d / "target", p), true; },
         SecretError::NotARegularFile},
        {"a directory", [](auto& p, auto&) { return fs::create_directory(p); },
         SecretError::NotARegularFile},
        {"a FIFO", [](auto& p, auto&) { return ::mkfifo(p.c_str(), 0600) == 0; },
         SecretError::NotARegularFile},
        {"mode 0644", [](auto& p, auto&) { return WriteFile(p, 32, 0644), true; },
         SecretError::WrongMode},
        {"mode 0400", [](auto& p, auto&) { return WriteFile(p, 32, 0400), true; },
         SecretError::WrongMode},
        {"mode 04600", [](auto& p, auto&) { return WriteFile(p, 32, 04600), true; },
         SecretError::WrongMode},
        {"31 bytes", [](auto& p, auto&) { return WriteFile(p, 31, 0600), true; },
         SecretError::WrongSize},
        {"33 bytes", [](auto& p, auto&) { return WriteFile(p, 33, 0600), true; },
         SecretError::WrongSize},
        {"empty", [](auto& p, auto&) { return WriteFile(p, 0, 0600), true; },
         SecretError::WrongSize},
        {"another user's",
         [](auto& p, auto&) {
             WriteFile(p, 32, 0600);
             // Giving a file away needs privileges; without them chown fails and the case is
             // skipped.
             return ::chown(p.c_str(), 65534, 65534) == 0;
         },
         SecretError::WrongOwner},
        {"in a directory that is not there", [](auto&, auto&) { return true; },
         SecretError::Unreadable},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        fs::path path = dir.path() / "secret";
        // The missing directory is made here, not in make: the expected error selects a path below
        // "gone", which does not exist.
        bool unreachable = c.error == SecretError::Unreadable;
        if (unreachable) path = dir.path() / "gone" / "secret";
        if (!c.make(path, dir.path())) {
            std::cout << "not checked (no other user to give the file to): " << c.name << "\n";
            continue;
        }
        // For the link to nothing this is false and must still be false after the call: creating
        // the secret may not follow the link and make its target.
        bool target = fs::exists(dir.path() / "target");
        EXPECT_EQ(ErrorFrom(path), c.error) << c.name;
        EXPECT_EQ(fs::exists(dir.path() / "target"), target) << c.name << ": made through a link";
    }
}

} // namespace
} // namespace halvo::key_service
