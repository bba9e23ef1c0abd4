/*
 * Lists the store's calendars, in the order the store gives them, as one JSON record each under
 * "calendars".
 */
#include "Records.h"
#include "commands/Commands.h"

namespace halvo::calendar {

void calendarsCommand(Context& ctx, const Options&) {
    Value records = Value::array();
    for (const auto& calendar : ctx.store().calendars())
        records.push_back(calendarJSON(*calendar));
    emit(ctx.out, Value{{"calendars", std::move(records)}, {"ok", true}});
}

} // namespace halvo::calendar
