// Date parsing from the command line. An accepted text names an instant that
// the output form writes back, and that written form parses to the same whole
// second; a rejected text ends the command with status 1.
#include "CommandLine.h"
#include "Dates.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace halvo::calendar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with daylight saving time, so that local forms meet its gaps and folds.
    setenv("TZ", "Europe/Berlin", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Instant instant;
    try {
        instant = parseDate(text);
    } catch (const Failure& f) {
        if (f.code != 1 || f.message.find(text) == std::string::npos) std::abort();
        return 0;
    }
    static const IsoFormatter iso;
    std::string written = iso.format(instant);
    // The output's year has four digits only from 0000 to 9999.
    if ((written.size() != 20 && written.size() != 25) ||
        !std::all_of(written.begin(), written.begin() + 4,
                     [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    auto whole = std::chrono::floor<std::chrono::seconds>(instant);
    // The written offset holds whole minutes: a local mean time's seconds
    // (Berlin's +00:53:28 before 1893) are dropped from it.
    std::time_t t = whole.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&t, &tm);
    auto slack = std::chrono::seconds(tm.tm_gmtoff % 60 == 0 ? 0 : 59);
    try {
        auto back = parseDate(written);
        if (back - whole > slack || whole - back > slack) std::abort();
    } catch (const Failure&) {
        std::abort();
    }
    return 0;
}
