// What one item may hold before the store passes it over as unreadable. Each
// bound keeps the cost of a single item (libical's parse, the expansion of its
// series) small, whatever other programs wrote into it.
#pragma once

#include <cstddef>

namespace halvo::calendar::vdir {

inline constexpr std::size_t kMaxItemSize = 4 * 1024 * 1024;
// One content line with its continuation lines: libical's parse slows down far
// faster than linearly with it.
inline constexpr std::size_t kMaxLineLength = 256 * 1024;
inline constexpr std::size_t kMaxLines = 20000;
// Components inside components; real items need three or four.
inline constexpr std::size_t kMaxDepth = 16;

// How many occurrences one series gives one query, and how many one query
// gathers from all items together.
inline constexpr std::size_t kMaxOccurrencesPerSeries = 50000;
inline constexpr std::size_t kMaxOccurrencesPerQuery = 250000;
// How many starts a rule that cannot be entered near the range (one with a
// count and a pattern, or a count over months or years) is followed from its start.
inline constexpr std::size_t kMaxWalkedStarts = 100000;

} // namespace halvo::calendar::vdir
