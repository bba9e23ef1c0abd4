// The options the event commands share: single values, text as it is stored,
// and the event --id names.
#pragma once

#include "Context.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::calendar {

// The option's value, or none when it was not given.
std::optional<std::string> option(const Options& options, const std::string& key);

// A text option as it is stored: valid UTF-8, each bad byte replaced.
std::optional<std::string> textOption(const Options& options, const std::string& key);

// The event named by --id; ends the command when there is none.
std::shared_ptr<Event> requireEvent(Context& ctx, const Options& options);

} // namespace halvo::calendar
