// A test's own mount namespace, and small file systems mounted in it that
// nobody else sees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace halvo::test {

// Moves the process to a mount namespace of its own in which / propagates
// nothing back. The same answer on every call: why it could not, or nothing.
std::optional<std::string> IsolateMounts();

// `source` seen at `target` (a file, or a link to one) in the test's own mount
// namespace until destroyed: a system file as root would choose it, for this
// test's processes alone.
class BoundFile {
public:
    BoundFile(const std::filesystem::path& source, std::filesystem::path target);
    ~BoundFile();
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;
    // Why it could not be bound, or nothing.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::filesystem::path target_;
    std::optional<std::string> failure_;
};

// A tmpfs of `bytes` mounted over `dir` in the test's own mount namespace
// (in a user namespace of its own where a mount namespace needs more
// privilege than the test has), unmounted again at the end.
class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path dir, std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Why it could not be mounted, or nothing.
    const std::optional<std::string>& failure() const { return failure_; }

    // Fills it with a file of its own but for about `room` bytes (whole pages).
    void fillLeaving(std::size_t room);
    // Frees what fillLeaving took.
    void free();

private:
    std::filesystem::path dir_;
    std::optional<std::string> failure_;
};

} // namespace halvo::test
