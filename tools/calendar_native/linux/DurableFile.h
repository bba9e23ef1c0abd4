// Writing files so that a reader or a crash never sees half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvo::calendar {

// "." + name + suffix: a name that directory listings pass over.
std::string hiddenName(const std::filesystem::path& name, const char* suffix);

// Writes every byte, retrying short and interrupted writes.
bool writeAll(int fd, std::string_view bytes);

// Flushes a directory's entries (a rename or link within it) to disk.
void syncDirectory(const std::filesystem::path& dir);

// A hidden temporary file beside `file` holding `bytes` with `mode`, flushed to
// disk; none when it could not be written (nothing is left behind then).
std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode);

// Replaces `file` with `bytes` through writeTemporary and a rename; false when
// it could not, in which case `file` is as it was.
bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

} // namespace halvo::calendar
