// Reading and writing the files of a collection: whole items, atomic and
// durable writes that never overwrite a change made meanwhile, the lock that
// orders this tool's own writers, and fresh item names.
#pragma once

#include "file/DurableFile.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvo::calendar::vdir {

// The whole file when it is a regular file within the item size; else none.
std::optional<file::FileContent> readItemFile(const std::filesystem::path& file);
std::optional<std::string> readFile(const std::filesystem::path& file);

// Replaces `file` with `bytes` through a hidden temporary file in the same
// directory, flushed to disk before the rename, unless the file is no longer
// what `read` and `permissions` were (another program changed it); the new
// file has `permissions`. Throws StoreError.
void replaceFile(const std::filesystem::path& file, const std::string& bytes,
                 const file::FileStamp& read, mode_t permissions);

// Writes a new file the same way but never over an existing one: false when
// `file` exists. Throws StoreError on other failures.
bool createFile(const std::filesystem::path& file, const std::string& bytes);

// Removes the file unless it is no longer what `read` and `permissions` were.
// Throws StoreError.
void removeFile(const std::filesystem::path& file, const file::FileStamp& read, mode_t permissions);

// Holds the collection's advisory lock: this tool's processes read, change and
// write a collection's items one after the other. Throws StoreError.
class CollectionLock {
public:
    explicit CollectionLock(const std::filesystem::path& dir);
    ~CollectionLock();
    CollectionLock(const CollectionLock&) = delete;
    CollectionLock& operator=(const CollectionLock&) = delete;

private:
    int fd_;
};

// A random (version 4) UUID in lower case.
std::string newUuid();

} // namespace halvo::calendar::vdir
