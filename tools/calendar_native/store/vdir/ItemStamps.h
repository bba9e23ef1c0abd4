// The stamps of many items at once. Most of a warm run is spent asking the
// file system about each item: two threads ask at once.
#pragma once

#include "file/FileStamp.h"

#include <optional>
#include <string_view>
#include <vector>

namespace halvo::calendar::vdir {

// The stamps of the files `names` (each followed by a zero) of the directory
// `dir` as they are now, for those that `wanted` marks; none for the others.
std::vector<std::optional<file::FileStamp>>
stampsOf(int dir, const std::vector<std::string_view>& names, const std::vector<bool>& wanted);

} // namespace halvo::calendar::vdir
