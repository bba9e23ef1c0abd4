#include "Records.h"
#include "Resolve.h"
#include "commands/Commands.h"
#include "commands/EventOptions.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <string_view>
#include <uriparser/Uri.h>

namespace halvo::calendar {
namespace {

// The text as given when it is an RFC 3986 URI reference; a URL made without a
// base is its own absolute string. The empty text forms no URL.
std::optional<std::string> urlFrom(const std::string& text) {
    if (text.empty()) return std::nullopt;
    UriUriA uri;
    const char* errorPos = nullptr;
    int result = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos);
    if (result != URI_SUCCESS) return std::nullopt;
    uriFreeUriMembersA(&uri);
    return text;
}

// Minutes as strtod reads them in the "C" locale: the whole text, no leading
// white space. Values that give no finite offset (inf, nan, overflow) count as
// no number.
std::optional<double> alarmOffsetSeconds(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (!cLocale) throw std::runtime_error("no C locale");
    if (text.empty() ||
        std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos)
        return std::nullopt;
    char* end = nullptr;
    double minutes = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    double offset = minutes * -60.0;
    if (!std::isfinite(offset)) return std::nullopt;
    return offset;
}

} // namespace

void createCommand(Context& ctx, const Options& options) {
    auto title = textOption(options, "title");
    auto startText = option(options, "start");
    if (!title || !startText) fail("create needs --title and --start");

    EventStore& store = ctx.store();
    auto event = store.newEvent();
    auto calendar = resolveCalendar(store, option(options, "calendar"));
    if (!calendar) fail("no writable calendar found");
    if (!calendar->allowsContentModifications())
        fail("calendar '" + calendar->title() + "' is read-only");
    event->setCalendar(calendar);
    event->setTitle(*title);

    Instant start = parseDate(*startText);
    event->setStartDate(start);
    auto endText = option(options, "end");
    std::optional<Instant> end;
    if (option(options, "all-day") == "true") {
        event->setAllDay(true);
        if (!endText) {
            end = start;
        } else {
            // An all-day end that does not read leaves the event without one;
            // the store decides whether it takes such an event.
            try {
                end = parseDate(*endText);
            } catch (const Failure&) {}
        }
    } else {
        end = endText ? parseDate(*endText) : start + std::chrono::hours{1};
    }
    event->setEndDate(end);

    if (auto location = textOption(options, "location")) event->setLocation(*location);
    if (auto notes = textOption(options, "notes")) event->setNotes(*notes);
    if (auto url = option(options, "url")) {
        if (auto formed = urlFrom(*url)) event->setURL(*formed);
    }
    if (auto alarm = option(options, "alarm")) {
        if (auto offset = alarmOffsetSeconds(*alarm)) event->addAlarm(Alarm{*offset});
    }

    store.saveEvent(*event);
    emit(ctx.out, Value{{"event", eventJSON(*event, ctx.isoOut)}, {"ok", true}});
}

} // namespace halvo::calendar
