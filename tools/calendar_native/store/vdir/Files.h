// Durable, atomic file writes inside a collection, and fresh item names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvo::calendar::vdir {

// The whole file, or none when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& file);

// Replaces `file` with `bytes` through a hidden temporary file in the same
// directory, flushed to disk before the rename. Throws StoreError.
void replaceFile(const std::filesystem::path& file, const std::string& bytes);

// Writes a new file the same way but never over an existing one: false when
// `file` exists. Throws StoreError on other failures.
bool createFile(const std::filesystem::path& file, const std::string& bytes);

// Removes the file; an already missing file counts as removed. Throws StoreError.
void removeFile(const std::filesystem::path& file);

// A random (version 4) UUID in lower case.
std::string newUuid();

} // namespace halvo::calendar::vdir
