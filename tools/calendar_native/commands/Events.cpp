/*
 * Answers a query for events in a date range: the store selects by time and calendar, then the
 * list is sorted, filtered by text and written as records. Both dates are parsed before the store
 * is touched.
 */
#include "Records.h"
#include "Resolve.h"
#include "Text.h"
#include "commands/Commands.h"
#include "commands/EventOptions.h"

#include <algorithm>
#include <cstdint>

namespace halvo::calendar {
namespace {

// Limits the records written, not the count reported: 620 matches give a "count" of 620 and 500
// records.
constexpr std::size_t kMaxRecords = 500;

// `query` is already lowercased and not empty.
bool matches(const Event& event, const std::string& query) {
    for (const auto& field : {event.title(), event.location(), event.notes()}) {
        if (field && containsCanonically(lowercase(*field), query)) return true;
    }
    return false;
}

} // namespace

void eventsCommand(Context& ctx, const Options& options) {
    auto fromText = option(options, "from");
    auto toText = option(options, "to");
    if (!fromText || !toText) fail("events needs --from and --to");
    Instant from = parseDate(*fromText);
    Instant to = parseDate(*toText);

    EventStore& store = ctx.store();
    std::vector<std::shared_ptr<const Calendar>> onlyIn;
    // Without --calendar the list stays empty; an empty value narrows the search to the default
    // calendar, as resolveCalendar has it.
    if (auto name = option(options, "calendar")) {
        auto calendar = resolveCalendar(store, name);
        if (!calendar) fail("no calendar named '" + *name + "'");
        onlyIn.push_back(std::move(calendar));
    }
    auto events = store.events(from, to, onlyIn);

    // An event without a start (no store is meant to give one) sorts last.
    auto startOf = [](const std::shared_ptr<Event>& e) {
        return e->startDate().value_or(Instant::max());
    };
    // Stable, so events with the same start keep the store's order.
    std::ranges::stable_sort(events, {}, startOf);

    if (auto query = option(options, "query")) {
        std::string lowered = lowercase(*query);
        // An empty query must skip the filter: containsCanonically finds the empty text nowhere,
        // so every event would be dropped.
        if (!lowered.empty())
            std::erase_if(events, [&](const auto& e) { return !matches(*e, lowered); });
    }

    Value records = Value::array();
    for (std::size_t i = 0; i < events.size() && i < kMaxRecords; ++i)
        records.push_back(eventJSON(*events[i], ctx.isoOut));
    emit(ctx.out, Value{{"count", static_cast<std::int64_t>(events.size())},
                        {"events", std::move(records)},
                        {"ok", true}});
}

} // namespace halvo::calendar
