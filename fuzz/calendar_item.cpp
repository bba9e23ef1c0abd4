// One item file of the calendar store, as another program may have written
// it: its events, their occurrences in a few ranges and the first of each,
// and the store's own date-time lines for them (RECURRENCE-ID, EXDATE) at
// any start in years 1 to 9999: each line reads back as an iCalendar property
// of the same form, and a UTC one as the same instant; or the store refuses to
// write it.
#include "store/vdir/Bounds.h"
#include "store/vdir/ItemEvent.h"
#include "store/vdir/OccurrenceBudget.h"
#include "store/vdir/Time.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libical/ical.h>
#include <string>

using namespace halvo::calendar::vdir;

namespace {

// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::time_t kFirst = -62135596800, kLast = 253402300799;

void checkLine(const ItemEvent& event, const char* name, std::time_t start) {
    std::string line;
    try {
        line = event.seriesTimeLine(name, start);
    } catch (const halvo::calendar::StoreError&) {
        return; // a start the series cannot name is refused
    }
    if (line.size() < 2 || !line.ends_with("\r\n")) std::abort();
    line.resize(line.size() - 2);
    icalproperty* p = icalproperty_new_from_string(line.c_str());
    if (!p) std::abort();
    icaltimetype t = std::strcmp(name, "EXDATE") == 0 ? icalproperty_get_exdate(p)
                                                      : icalproperty_get_recurrenceid(p);
    if (icaltime_is_null_time(t) || t.year < 1 || t.year > 9999) std::abort();
    if (icaltime_is_utc(t) && !t.is_date && utcSeconds(t) != start) std::abort();
    icalproperty_free(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last eight bytes, when there are more than that, are not the item but
    // a start for the lines: most often within two days of the first or the last year's edge.
    std::time_t start = 0;
    if (size > sizeof start) {
        std::uint64_t v;
        std::memcpy(&v, data + size - sizeof v, sizeof v);
        constexpr std::uint64_t twoDays = 2 * 86400;
        start = v % 3 == 0   ? kFirst + static_cast<std::time_t>(v / 3 % twoDays)
                : v % 3 == 1 ? kLast - static_cast<std::time_t>(v / 3 % twoDays)
                             : kFirst + static_cast<std::time_t>(
                                            v / 3 % static_cast<std::uint64_t>(kLast - kFirst + 1));
    }
    std::string_view text(reinterpret_cast<const char*>(data), size > 8 ? size - 8 : size);
    static constexpr std::time_t ranges[][2] = {
        {1767225600, 1798761600}, // 2026
        {kFirst, kLast},
        {-2208988800, -2208988800 + 86400}, // 1900-01-01
    };
    for (const ItemEvent& event : readItemEvents(text)) {
        for (const auto& [from, to] : ranges) {
            OccurrenceBudget budget(kMaxOccurrencesPerQuery);
            for (const Occurrence& o : event.occurrences(from, to, budget)) {
                if (!o.fields.start || !o.fields.end || !selected(o.fields, from, to)) std::abort();
                if (o.recurrenceId) event.overrideFor(*o.recurrenceId);
            }
        }
        if (std::optional<Occurrence> first = event.firstOccurrence(); first && first->recurrenceId)
            checkLine(event, "RECURRENCE-ID", *first->recurrenceId);
        checkLine(event, "EXDATE", start);
        checkLine(event, "RECURRENCE-ID", start);
    }
    return 0;
}
