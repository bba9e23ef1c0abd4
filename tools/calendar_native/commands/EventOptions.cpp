/*
 * Looks up options for the event commands, keeping a missing key apart from one given an empty
 * value. textOption and requireEvent both build on option; requireEvent dereferences its results
 * after the checks, so it depends on fail not returning.
 */
#include "commands/EventOptions.h"

#include "text/Utf8.h"

namespace halvo::calendar {

std::optional<std::string> option(const Options& options, const std::string& key) {
    auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> textOption(const Options& options, const std::string& key) {
    auto value = option(options, key);
    if (value) *value = text::ReplaceInvalidUtf8(*value);
    return value;
}

std::shared_ptr<Event> requireEvent(Context& ctx, const Options& options) {
    auto id = option(options, "id");
    if (!id) fail("no event with id ''");
    auto event = ctx.store().eventWithIdentifier(*id);
    if (!event) fail("no event with id '" + *id + "'");
    return event;
}

} // namespace halvo::calendar
