#include "store/vdir/VdirStore.h"

#include "store/vdir/Bounds.h"
#include "store/vdir/Files.h"
#include "store/vdir/IcalText.h"
#include "store/vdir/Item.h"
#include "store/vdir/ItemIndex.h"
#include "store/vdir/OccurrenceBudget.h"
#include "store/vdir/RawItem.h"
#include "store/vdir/Time.h"
#include "store/vdir/VdirEvent.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

constexpr const char* kProductId = "-//Halvo Brenn//halvo-calendar//EN";

const VdirCalendar* collectionOf(const Event& event) {
    return dynamic_cast<const VdirCalendar*>(event.calendar().get());
}

VdirEvent& ours(Event& event) {
    auto* e = dynamic_cast<VdirEvent*>(&event);
    if (!e) throw StoreError("The event does not belong to this calendar store.");
    return *e;
}

std::shared_ptr<VdirEvent> eventOf(const std::shared_ptr<const VdirCalendar>& calendar,
                                   const std::string& file, const std::string& uid,
                                   Occurrence occurrence) {
    auto e = std::make_shared<VdirEvent>();
    e->calendar_ = calendar;
    e->uid = uid;
    e->file = file;
    e->recurrenceId = occurrence.recurrenceId;
    e->fields = std::move(occurrence.fields);
    return e;
}

// Adds a property made by libical, which writes and folds it.
void addProperty(RawComponent& c, icalproperty* p) {
    c.addLine(propertyLine(p));
    icalproperty_free(p);
}

void replaceText(RawComponent& c, icalproperty_kind kind, const std::optional<std::string>& value) {
    c.removeProperties(icalproperty_kind_to_string(kind));
    // An empty text is written as no property: libical and other readers treat
    // the two alike, and an empty value is not valid iCalendar for most readers.
    if (!value || value->empty()) return;
    const char* v = value->c_str();
    switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
        return addProperty(c, icalproperty_new_summary(v));
    case ICAL_LOCATION_PROPERTY:
        return addProperty(c, icalproperty_new_location(v));
    case ICAL_DESCRIPTION_PROPERTY:
        return addProperty(c, icalproperty_new_description(v));
    default:
        return addProperty(c, icalproperty_new_url(v));
    }
}

icaltimetype utcOf(Instant i) {
    return utcTime(secondsOf(i));
}

// iCalendar writes years with four digits, and readers take none before 1.
bool writableYear(int year) {
    return year >= 1 && year <= 9999;
}

[[noreturn]] void outsideTheYears() {
    throw StoreError("Dates before the year 1 or after the year 9999 cannot be stored.");
}

icaltimetype dayValue(Date d) {
    icaltimetype t = icaltime_null_date();
    t.year = d.year, t.month = d.month, t.day = d.day;
    return t;
}

// Writes start and end and brings the event's own values to what was stored.
void replaceDates(RawComponent& c, EventFields& f) {
    for (const char* name : {"DTSTART", "DTEND", "DURATION"})
        c.removeProperties(name);
    if (f.allDay) {
        Date first = localDate(secondsOf(*f.start));
        Date last = localDate(secondsOf(*f.end));
        if (dayNumber(last) < dayNumber(first)) last = first;
        if (!writableYear(first.year) || !writableYear(addDays(last, 1).year)) outsideTheYears();
        // iCalendar's end date is exclusive: the day after the last one.
        c.addLine(timeLine("DTSTART", dayValue(first)));
        c.addLine(timeLine("DTEND", dayValue(addDays(last, 1))));
        f.start = instantOf(localTime(first, 0, 0, 0));
        f.end = instantOf(localTime(last, 23, 59, 59));
    } else {
        if (!writableYear(utcOf(*f.start).year) || !writableYear(utcOf(*f.end).year))
            outsideTheYears();
        c.addLine(timeLine("DTSTART", utcOf(*f.start)));
        c.addLine(timeLine("DTEND", utcOf(*f.end)));
        f.start = instantOf(secondsOf(*f.start));
        f.end = instantOf(secondsOf(*f.end));
    }
}

void addAlarm(RawComponent& c, const Alarm& alarm, const std::optional<std::string>& title) {
    // An offset no clock can reach is no alarm; a far one is held to what a
    // trigger can say (about 68 years either way).
    if (!std::isfinite(alarm.relativeOffset)) return;
    double seconds = std::clamp(std::round(alarm.relativeOffset), -2147483647.0, 2147483647.0);
    ComponentPtr valarm(icalcomponent_new_valarm());
    icalcomponent_add_property(valarm.get(), icalproperty_new_action(ICAL_ACTION_DISPLAY));
    std::string description = title && !title->empty() ? *title : "Reminder";
    icalcomponent_add_property(valarm.get(), icalproperty_new_description(description.c_str()));
    icaltriggertype trigger{};
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_from_int(static_cast<int>(seconds));
    icalcomponent_add_property(valarm.get(), icalproperty_new_trigger(trigger));
    char* raw = icalcomponent_as_ical_string_r(valarm.get());
    std::optional<RawComponent> parsed = parseRaw(raw ? raw : "");
    std::free(raw);
    if (parsed) c.nodes.push_back({{}, {}, std::make_shared<RawComponent>(std::move(*parsed))});
}

int sequenceOf(const std::string& line) {
    icalproperty* p = icalproperty_new_from_string(line.c_str());
    icalerror_clear_errno();
    if (!p) return 0;
    int sequence = icalproperty_get_sequence(p);
    icalproperty_free(p);
    return sequence;
}

// DTSTAMP tells when the item was written. A revision of an existing event also
// gets LAST-MODIFIED and a higher SEQUENCE, by which CalDAV clients notice it.
void stamp(RawComponent& c, bool revision) {
    icaltimetype now =
        icaltime_from_timet_with_zone(std::time(nullptr), 0, icaltimezone_get_utc_timezone());
    c.removeProperties("DTSTAMP");
    addProperty(c, icalproperty_new_dtstamp(now));
    if (!revision) return;
    int sequence = 0;
    for (const RawComponent::Node& n : c.nodes)
        if (!n.child && n.name == "SEQUENCE") sequence = std::max(sequence, sequenceOf(n.text));
    c.removeProperties("SEQUENCE");
    c.removeProperties("LAST-MODIFIED");
    addProperty(c, icalproperty_new_lastmodified(now));
    addProperty(c, icalproperty_new_sequence(
                       sequence < std::numeric_limits<int>::max() ? sequence + 1 : sequence));
}

// Writes the event's changes into its VEVENT; properties it does not change stay.
void applyChanges(RawComponent& c, VdirEvent& e) {
    if (e.changes & VdirEvent::TitleChange) replaceText(c, ICAL_SUMMARY_PROPERTY, e.fields.title);
    if (e.changes & VdirEvent::DatesChange) replaceDates(c, e.fields);
    if (e.changes & VdirEvent::LocationChange)
        replaceText(c, ICAL_LOCATION_PROPERTY, e.fields.location);
    if (e.changes & VdirEvent::NotesChange)
        replaceText(c, ICAL_DESCRIPTION_PROPERTY, e.fields.notes);
    if (e.changes & VdirEvent::UrlChange) replaceText(c, ICAL_URL_PROPERTY, e.fields.url);
    for (const Alarm& alarm : e.newAlarms)
        addAlarm(c, alarm, e.fields.title);
    e.newAlarms.clear();
    e.changes = 0;
}

// An item as it is on disk now, with the event `e` names in it.
struct StoredItem {
    Item item;
    RawComponent raw;
    std::vector<RawComponent*> rawEvents; // in the same order as item.events
    FileIdentity identity;
};

StoredItem readStored(const VdirEvent& e) {
    std::optional<FileContent> content = readItemFile(e.file);
    if (!content) throw StoreError("The event no longer exists.");
    std::vector<Item> items = readItems(content->bytes);
    std::optional<RawComponent> raw = parseRaw(content->bytes);
    if (items.empty() || !raw) throw StoreError("The event could not be read.");
    auto mine =
        std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.uid == e.uid; });
    if (mine == items.end()) throw StoreError("The event no longer exists.");
    StoredItem stored{std::move(*mine), std::move(*raw), {}, content->identity};
    stored.rawEvents = stored.raw.children("VEVENT");
    if (stored.rawEvents.size() != stored.item.events->size())
        throw StoreError("The event could not be read.");
    return stored;
}

RawComponent* rawOf(StoredItem& s, icalcomponent* ev) {
    const std::vector<icalcomponent*>& events = *s.item.events;
    auto at = std::find(events.begin(), events.end(), ev);
    return at == events.end() ? nullptr : s.rawEvents[at - events.begin()];
}

// Takes the event out of its item: the file goes when it held nothing else,
// else only the event's own VEVENTs leave it.
void removeWhole(StoredItem& stored, const fs::path& file) {
    if (std::all_of(stored.item.events->begin(), stored.item.events->end(),
                    [&](icalcomponent* ev) { return stored.item.holds(ev); }))
        return removeFile(file, stored.identity);
    std::erase_if(stored.raw.nodes, [&](const RawComponent::Node& n) {
        for (std::size_t i = 0; i < stored.rawEvents.size(); ++i)
            if (n.child.get() == stored.rawEvents[i] && stored.item.holds((*stored.item.events)[i]))
                return true;
        return false;
    });
    replaceFile(file, stored.raw.write(), stored.identity);
}

void checkSavable(const VdirEvent& e) {
    const VdirCalendar* calendar = collectionOf(e);
    if (!calendar) throw StoreError("No calendar has been set.");
    if (calendar->readOnly) throw StoreError("The calendar is read-only.");
    if (!e.fields.end) throw StoreError("No end date has been set.");
    if (!e.fields.start || *e.fields.end < *e.fields.start)
        throw StoreError("The start date must be before the end date.");
    if (!e.file.empty() && fs::path(e.file).parent_path() != calendar->dir)
        throw StoreError("An event cannot be moved to another calendar.");
}

void saveNew(VdirEvent& e, const VdirCalendar& calendar) {
    for (;;) {
        std::string uid = newUuid();
        icalproperty* uidProperty = icalproperty_new_uid(uid.c_str());
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(kProductId) +
                           "\r\nBEGIN:VEVENT\r\n" + propertyLine(uidProperty) +
                           "END:VEVENT\r\nEND:VCALENDAR\r\n";
        icalproperty_free(uidProperty);
        RawComponent raw = *parseRaw(text);
        VdirEvent draft = e;
        draft.changes = VdirEvent::TitleChange | VdirEvent::DatesChange |
                        VdirEvent::LocationChange | VdirEvent::NotesChange | VdirEvent::UrlChange;
        RawComponent& vevent = *raw.children("VEVENT").front();
        applyChanges(vevent, draft);
        stamp(vevent, false);
        fs::path file = calendar.dir / (uid + ".ics");
        if (!createFile(file, raw.write())) continue; // a name taken by chance: draw again
        draft.uid = uid;
        draft.file = file.string();
        e = draft;
        return;
    }
}

} // namespace

VdirStore::VdirStore(fs::path root, AccessRequest requestAccess, fs::path indexDir)
    : root_(std::move(root)), requestAccess_(std::move(requestAccess)),
      indexDir_(std::move(indexDir)) {
    ensureLayout(root_);
    calendars_ = readCollections(root_);
}

void VdirStore::requestFullAccessToEvents(AccessCompletion completion) {
    requestAccess_(std::move(completion));
}

std::vector<std::shared_ptr<const Calendar>> VdirStore::calendars() {
    return {calendars_.begin(), calendars_.end()};
}

std::shared_ptr<const Calendar> VdirStore::defaultCalendarForNewEvents() {
    std::optional<std::string> id = defaultIdentifier(root_);
    if (!id) return nullptr;
    for (const auto& c : calendars_)
        if (c->id == *id) return c;
    return nullptr;
}

std::vector<std::shared_ptr<Event>>
VdirStore::events(Instant start, Instant end,
                  const std::vector<std::shared_ptr<const Calendar>>& onlyIn) {
    std::vector<std::shared_ptr<Event>> out;
    std::time_t from = secondsOf(start);
    std::time_t to = secondsOf(end) + (end > instantOf(secondsOf(end)) ? 1 : 0);
    OccurrenceBudget budget(kMaxOccurrencesPerQuery);
    for (const auto& calendar : calendars_) {
        if (!onlyIn.empty() &&
            (!onlyIn.front() || onlyIn.front()->calendarIdentifier() != calendar->id))
            continue;
        ItemIndex index(indexDir_, calendar->dir);
        for (ItemIndex::ItemFile item : index) {
            // Unreadable or malformed items give no events: skipped, never fatal.
            std::string file;
            for (ItemIndex::Found& found : item.occurrences(from, to, budget))
                for (Occurrence& o : found.occurrences) {
                    if (file.empty()) file = item.path();
                    out.push_back(eventOf(calendar, file, found.uid, std::move(o)));
                }
            if (budget.full()) return out;
        }
    }
    return out;
}

std::shared_ptr<Event> VdirStore::eventWithIdentifier(const std::string& identifier) {
    for (const auto& calendar : calendars_) {
        // The item the index last saw with this UID is read first: a lookup
        // then costs one item, not a look at every file of the collection.
        // A UID is unique within a collection, so that item is the answer
        // while it still holds the UID; otherwise every item is looked at.
        for (const std::string& name :
             ItemIndex::namesHolding(indexDir_, calendar->dir, identifier)) {
            fs::path file = calendar->dir / name;
            std::optional<std::string> text = readFile(file);
            for (Item& item : text ? readItems(*text) : std::vector<Item>{}) {
                std::optional<Occurrence> first =
                    item.uid == identifier ? item.firstOccurrence() : std::nullopt;
                if (first) return eventOf(calendar, file.string(), item.uid, std::move(*first));
            }
        }
        ItemIndex index(indexDir_, calendar->dir);
        for (ItemIndex::ItemFile file : index) {
            std::optional<Item> item = file.itemWithUid(identifier);
            std::optional<Occurrence> first = item ? item->firstOccurrence() : std::nullopt;
            if (first) return eventOf(calendar, file.path(), item->uid, std::move(*first));
        }
    }
    return nullptr;
}

std::shared_ptr<Event> VdirStore::newEvent() {
    return std::make_shared<VdirEvent>();
}

void VdirStore::saveEvent(Event& event) {
    VdirEvent& e = ours(event);
    checkSavable(e);
    if (e.file.empty()) return saveNew(e, *collectionOf(e));
    // Nothing to store: leave the item (and a series without a needless override) alone.
    if (e.changes == 0 && e.newAlarms.empty()) return;

    CollectionLock lock(fs::path(e.file).parent_path());
    StoredItem stored = readStored(e);
    RawComponent* target = nullptr;
    if (e.recurrenceId) {
        if (icalcomponent* ov = stored.item.overrideFor(*e.recurrenceId)) {
            target = rawOf(stored, ov);
        } else {
            // "This event" of a series: an override that replaces one occurrence.
            RawComponent* master = rawOf(stored, stored.item.master);
            if (!master) throw StoreError("The event no longer exists.");
            std::shared_ptr<RawComponent> copy = master->clone();
            for (const char* name : {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID"})
                copy->removeProperties(name);
            copy->addLine(stored.item.seriesTimeLine("RECURRENCE-ID", *e.recurrenceId));
            e.changes |= VdirEvent::DatesChange;
            stored.raw.nodes.push_back({{}, {}, copy});
            target = copy.get();
        }
    } else {
        target = rawOf(stored, stored.item.master);
    }
    if (!target) throw StoreError("The event no longer exists.");
    VdirEvent draft = e;
    applyChanges(*target, draft);
    stamp(*target, true);
    replaceFile(e.file, stored.raw.write(), stored.identity);
    e = draft;
}

void VdirStore::removeEvent(Event& event) {
    VdirEvent& e = ours(event);
    const VdirCalendar* calendar = collectionOf(e);
    if (calendar && calendar->readOnly) throw StoreError("The calendar is read-only.");
    if (e.file.empty()) throw StoreError("The event is not in the calendar store.");
    CollectionLock lock(fs::path(e.file).parent_path());
    StoredItem stored = readStored(e);
    if (!e.recurrenceId) return removeWhole(stored, e.file);

    // "This event" of a series: the occurrence is excluded, the rest stays.
    if (icalcomponent* ov = stored.item.overrideFor(*e.recurrenceId)) {
        RawComponent* gone = rawOf(stored, ov);
        std::erase_if(stored.raw.nodes,
                      [&](const RawComponent::Node& n) { return n.child.get() == gone; });
    }
    if (RawComponent* master = rawOf(stored, stored.item.master)) {
        master->addLine(stored.item.seriesTimeLine("EXDATE", *e.recurrenceId));
        stamp(*master, true);
    }
    std::string text = stored.raw.write();
    for (const Item& left : readItems(text))
        if (left.uid == e.uid && left.firstOccurrence())
            return replaceFile(e.file, text, stored.identity);
    // Nothing of the series is left.
    StoredItem before = readStored(e);
    if (before.identity != stored.identity) throw StoreError("The event could not be removed.");
    removeWhole(before, e.file);
}

} // namespace halvo::calendar::vdir
