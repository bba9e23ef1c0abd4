// The stamps of many items at once. Most of a warm run is spent asking the
// file system about each item: two threads ask at once.
#pragma once

#include "file/FileStamp.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace halvo::calendar::vdir {

// Whether each of the files `names` (each followed by a zero) of the directory
// `dir` has now the stamp `expected(i)` gives for it; false where it gives
// none. `expected` is called from two threads at once. Only the answer is
// kept: a stamp per item would be megabytes of fresh memory.
std::vector<char>
unchangedOf(int dir, const std::vector<std::string_view>& names,
            const std::function<std::optional<file::FileStamp>(std::size_t)>& expected);

} // namespace halvo::calendar::vdir
