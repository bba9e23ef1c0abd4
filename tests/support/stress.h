// How many rounds a fault or load test runs: its CI number, times
// HALVO_STRESS_ROUNDS when scripts/stress sets it.
#pragma once

#include <algorithm>
#include <cstdlib>

namespace halvo::test {

inline int StressRounds(int inCi = 1) {
    const char* given = std::getenv("HALVO_STRESS_ROUNDS");
    return given ? inCi * std::max(1, std::atoi(given)) : inCi;
}

} // namespace halvo::test
