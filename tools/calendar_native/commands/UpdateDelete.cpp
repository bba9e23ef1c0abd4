#include "Records.h"
#include "commands/Commands.h"
#include "commands/EventOptions.h"

#include <chrono>

namespace halvo::calendar {

void updateCommand(Context& ctx, const Options& options) {
    auto event = requireEvent(ctx, options);
    // Every date is parsed before the save, so a bad one leaves the store as it was.
    if (auto title = textOption(options, "title")) event->setTitle(*title);
    if (auto start = option(options, "start")) event->setStartDate(parseDate(*start));
    if (auto end = option(options, "end")) event->setEndDate(parseDate(*end));
    if (auto location = textOption(options, "location")) event->setLocation(*location);
    if (auto notes = textOption(options, "notes")) event->setNotes(*notes);

    auto start = event->startDate();
    auto end = event->endDate();
    if (start && end && *end < *start) event->setEndDate(*start + std::chrono::hours{1});

    ctx.store().saveEvent(*event);
    emit(ctx.out, Value{{"event", eventJSON(*event, ctx.isoOut)}, {"ok", true}});
}

void deleteCommand(Context& ctx, const Options& options) {
    auto event = requireEvent(ctx, options);
    // Built first: after the removal the store no longer knows the event.
    Value record = eventJSON(*event, ctx.isoOut);
    ctx.store().removeEvent(*event);
    emit(ctx.out, Value{{"deleted", std::move(record)}, {"ok", true}});
}

} // namespace halvo::calendar
