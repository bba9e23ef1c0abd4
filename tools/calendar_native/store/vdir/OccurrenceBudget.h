// How many occurrences a query may still gather: the store's bound on all of
// them together and its bound on any one series.
#pragma once

#include "store/vdir/Bounds.h"

#include <algorithm>
#include <cstddef>

namespace halvo::calendar::vdir {

class OccurrenceBudget {
public:
    explicit OccurrenceBudget(std::size_t room) : room_(room) {}

    std::size_t room() const { return room_; }
    // How many the next event may give.
    std::size_t limit() const { return std::min(room_, kMaxOccurrencesPerSeries); }
    // Whether any one series, however long, would still be given whole.
    bool fitsASeries() const { return room_ >= kMaxOccurrencesPerSeries; }

    // Takes what an event gave; `cut` when a bound cut it short.
    void take(std::size_t given, bool cut) {
        room_ -= given;
        whole_ = whole_ && !cut;
    }
    // An event came when no room was left: the answer ends with it unsaid.
    void turnAway() { full_ = true; }

    bool full() const { return full_; }
    // Whether no bound cut any event short.
    bool whole() const { return whole_; }

private:
    std::size_t room_;
    bool full_ = false, whole_ = true;
};

} // namespace halvo::calendar::vdir
