/*
 * Serves calendars from a tree of collections, one directory each with one file per item, and
 * writes changes back into those files. Queries turn occurrences into VdirEvent objects that carry
 * their file, UID and recurrence id, and saving or removing uses these three to find the event on
 * disk again. A change to an existing item holds the collection lock, reads the file anew, edits
 * its RawComponent tree and replaces the file with the stamp from that reading. ItemEvent tells
 * which VEVENT is meant, the raw tree is what gets written, and the two are matched by position.
 */
#include "store/vdir/VdirStore.h"

#include "store/vdir/Bounds.h"
#include "store/vdir/Files.h"
#include "store/vdir/IcalText.h"
#include "store/vdir/ItemEvent.h"
#include "store/vdir/ItemIndex.h"
#include "store/vdir/ItemWriter.h"
#include "store/vdir/OccurrenceBudget.h"
#include "store/vdir/RawComponent.h"
#include "store/vdir/Time.h"
#include "store/vdir/VdirEvent.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// Null when the event has no calendar or one that is not a VdirCalendar. checkSavable rejects that
// case, which is why saveEvent may dereference the result afterwards.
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

// An item as it is on disk now, with the event `e` names in it.
struct StoredItem {
    ItemEvent event;
    RawComponent raw;
    std::vector<RawComponent*> rawEvents; // in the same order as event.events
    file::FileStamp stamp;
    mode_t permissions;
};

// Parses the same bytes twice, once for meaning and once as raw text, so both views describe one
// state of the file. The file may have changed since `e` was made: a vanished file or UID counts
// as an event that no longer exists. A caller that goes on to write must already hold the
// CollectionLock.
StoredItem readStored(const VdirEvent& e) {
    std::optional<file::FileContent> content = readItemFile(e.file);
    if (!content) throw StoreError("The event no longer exists.");
    std::vector<ItemEvent> itemEvents = readItemEvents(content->bytes);
    std::optional<RawComponent> raw = parseRaw(content->bytes);
    if (itemEvents.empty() || !raw) throw StoreError("The event could not be read.");
    auto mine = std::find_if(itemEvents.begin(), itemEvents.end(),
                             [&](const ItemEvent& i) { return i.uid == e.uid; });
    if (mine == itemEvents.end()) throw StoreError("The event no longer exists.");
    StoredItem stored{std::move(*mine), std::move(*raw), {}, content->stamp, content->permissions};
    stored.rawEvents = stored.raw.children("VEVENT");
    // rawOf translates by index, so a differing count would make it edit the wrong VEVENT. The
    // list covers the whole item, including VEVENTs that belong to other UIDs.
    if (stored.rawEvents.size() != stored.event.events->size())
        throw StoreError("The event could not be read.");
    return stored;
}

// The VEVENT at index 2 of the parsed list gives rawEvents[2]. A component that is not in the list
// gives null, which callers must test, for instance when a series has no master.
RawComponent* rawOf(StoredItem& s, icalcomponent* ev) {
    const std::vector<icalcomponent*>& events = *s.event.events;
    auto at = std::find(events.begin(), events.end(), ev);
    return at == events.end() ? nullptr : s.rawEvents[at - events.begin()];
}

// Takes the event out of its item: the file goes when it held nothing else,
// else only the event's own VEVENTs leave it.
void removeWhole(StoredItem& stored, const fs::path& file) {
    // A file with a master and one override of the same event is deleted; if it also holds a
    // VEVENT of another event, it is rewritten without the first two.
    if (std::all_of(stored.event.events->begin(), stored.event.events->end(),
                    [&](icalcomponent* ev) { return stored.event.holds(ev); }))
        return removeFile(file, stored.stamp, stored.permissions);
    // Matching is by address, not by content, so a node without a child never matches and stays.
    std::erase_if(stored.raw.nodes, [&](const RawComponent::Node& n) {
        for (std::size_t i = 0; i < stored.rawEvents.size(); ++i)
            if (n.child.get() == stored.rawEvents[i] &&
                stored.event.holds((*stored.event.events)[i]))
                return true;
        return false;
    });
    replaceFile(file, stored.raw.write(), stored.stamp, stored.permissions);
}

// The order matters: the calendar pointer and both dates are tested before they are dereferenced.
// Equal start and end pass, since only an end before the start is refused. The directory test
// applies to events that already have a file, because saveEvent rewrites them in place.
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

// Works on a copy and assigns it to `e` only once the file exists. If anything throws before that,
// `e` keeps its empty file name and a later save still treats it as new.
void saveNew(VdirEvent& e, const VdirCalendar& calendar) {
    for (;;) {
        std::string uid = newUuid();
        RawComponent raw = newItem(uid);
        VdirEvent draft = e;
        // The item starts from newItem rather than from stored data, so all five groups of fields
        // are marked for writing, whatever the caller had marked.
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
    // The layout must exist before the collections are read, or a first calendar created here
    // would be missing from the list. calendars_ is filled only at this point, so collections
    // added to the tree later are not seen by this object.
    ensureLayout(root_);
    calendars_ = readCollections(root_);
}

void VdirStore::requestFullAccessToEvents(AccessCompletion completion) {
    requestAccess_(std::move(completion));
}

std::vector<std::shared_ptr<const Calendar>> VdirStore::calendars() {
    return {calendars_.begin(), calendars_.end()};
}

// Null both when no default is recorded and when the recorded one is not among the calendars read
// at construction.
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
    // Rounds a fractional end up so that its last part second is still covered: where secondsOf
    // gives 100 for an end of 100.5 s, `to` becomes 101, while an end of exactly 100 s stays 100.
    std::time_t to = secondsOf(end) + (end > instantOf(secondsOf(end)) ? 1 : 0);
    // One budget is shared by all calendars of the query, so the limit applies to the whole result
    // and not to each calendar.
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
                    // The path is asked for once per item, and only if the item has an occurrence
                    // in the range.
                    if (file.empty()) file = item.path();
                    out.push_back(eventOf(calendar, file, found.uid, std::move(o)));
                }
            // A full budget ends the query with what was gathered so far and no error. The list
            // follows calendar and item order and is not sorted by time.
            if (budget.full()) return out;
        }
    }
    return out;
}

// For a series this gives its first occurrence. Calendars are tried in order, and each gets both
// the quick and the full search before the next one, so the first calendar with a match wins.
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
            for (ItemEvent& event : text ? readItemEvents(*text) : std::vector<ItemEvent>{}) {
                // The index is only a hint: the UID is compared again in the freshly read file. A
                // file that is gone gives an empty list, and an event without any occurrence is
                // passed over.
                std::optional<Occurrence> first =
                    event.uid == identifier ? event.firstOccurrence() : std::nullopt;
                if (first) return eventOf(calendar, file.string(), event.uid, std::move(*first));
            }
        }
        ItemIndex index(indexDir_, calendar->dir);
        for (ItemIndex::ItemFile file : index) {
            std::optional<ItemEvent> event = file.eventWithUid(identifier);
            std::optional<Occurrence> first = event ? event->firstOccurrence() : std::nullopt;
            if (first) return eventOf(calendar, file.path(), event->uid, std::move(*first));
        }
    }
    return nullptr;
}

std::shared_ptr<Event> VdirStore::newEvent() {
    return std::make_shared<VdirEvent>();
}

// Changes a copy of the event and assigns it back after the file was replaced, so a failed write
// does not leave the event looking saved.
void VdirStore::saveEvent(Event& event) {
    VdirEvent& e = ours(event);
    checkSavable(e);
    if (e.file.empty()) return saveNew(e, *collectionOf(e));
    // Nothing to store: leave the item (and a series without a needless override) alone.
    if (e.changes == 0 && e.newAlarms.empty()) return;

    // Held to the end of the call, so reading and replacing are one step for everyone who takes
    // this lock.
    CollectionLock lock(fs::path(e.file).parent_path());
    StoredItem stored = readStored(e);
    RawComponent* target = nullptr;
    if (e.recurrenceId) {
        if (icalcomponent* ov = stored.event.overrideFor(*e.recurrenceId)) {
            target = rawOf(stored, ov);
        } else {
            // "This event" of a series: an override that replaces one occurrence.
            RawComponent* master = rawOf(stored, stored.event.master);
            if (!master) throw StoreError("The event no longer exists.");
            std::shared_ptr<RawComponent> copy =
                overrideOf(*master, stored.event.seriesTimeLine("RECURRENCE-ID", *e.recurrenceId));
            // The override starts as a copy of the master, so its own dates have to be written
            // even if only the title was changed. The flag must be set before `draft` is copied
            // from `e` below, as applyChanges works from the draft.
            e.changes |= VdirEvent::DatesChange;
            // The node shares ownership of the copy, which keeps `target` valid after `copy` goes
            // out of scope.
            stored.raw.nodes.push_back({{}, {}, copy});
            target = copy.get();
        }
    } else {
        target = rawOf(stored, stored.event.master);
    }
    if (!target) throw StoreError("The event no longer exists.");
    VdirEvent draft = e;
    applyChanges(*target, draft);
    stamp(*target, true);
    replaceFile(e.file, stored.raw.write(), stored.stamp, stored.permissions);
    e = draft;
}

// Without a recurrence id the whole event goes, overrides included. With one, only that occurrence
// is taken out, unless nothing would remain.
void VdirStore::removeEvent(Event& event) {
    VdirEvent& e = ours(event);
    const VdirCalendar* calendar = collectionOf(e);
    if (calendar && calendar->readOnly) throw StoreError("The calendar is read-only.");
    if (e.file.empty()) throw StoreError("The event is not in the calendar store.");
    CollectionLock lock(fs::path(e.file).parent_path());
    StoredItem stored = readStored(e);
    if (!e.recurrenceId) return removeWhole(stored, e.file);

    // "This event" of a series: the occurrence is excluded, the rest stays.
    if (icalcomponent* ov = stored.event.overrideFor(*e.recurrenceId)) {
        // The override has to go as well as the EXDATE being added, since its own VEVENT would
        // otherwise still describe the occurrence.
        RawComponent* gone = rawOf(stored, ov);
        std::erase_if(stored.raw.nodes,
                      [&](const RawComponent::Node& n) { return n.child.get() == gone; });
    }
    if (RawComponent* master = rawOf(stored, stored.event.master)) {
        master->addLine(stored.event.seriesTimeLine("EXDATE", *e.recurrenceId));
        stamp(*master, true);
    }
    std::string text = stored.raw.write();
    // The new text is parsed again before it is written, to see whether the series still yields an
    // occurrence. If a series of two already has one excluded, excluding the other leaves none,
    // and the event is removed instead.
    for (const ItemEvent& left : readItemEvents(text))
        if (left.uid == e.uid && left.firstOccurrence())
            return replaceFile(e.file, text, stored.stamp, stored.permissions);
    // Nothing of the series is left.
    StoredItem before = readStored(e);
    // `stored` was edited above and no longer mirrors the file, hence the second reading. Equal
    // stamps show that the item about to be removed is the one the decision was based on.
    if (before.stamp != stored.stamp) throw StoreError("The event could not be removed.");
    removeWhole(before, e.file);
}

} // namespace halvo::calendar::vdir
