// Events written into an item's text. Only the lines a change names are
// replaced; everything else in the item stays byte for byte.
#pragma once

#include "store/vdir/RawComponent.h"
#include "store/vdir/VdirEvent.h"

#include <memory>
#include <string>

namespace halvo::calendar::vdir {

// A new item that holds one VEVENT with nothing but `uid`.
RawComponent newItem(const std::string& uid);

// The VEVENT that replaces one occurrence of the series `master` holds: the
// master without its rules, named by `recurrenceIdLine`.
std::shared_ptr<RawComponent> overrideOf(const RawComponent& master,
                                         const std::string& recurrenceIdLine);

// DTSTAMP tells when the item was written. A revision of an existing event also
// gets LAST-MODIFIED and a higher SEQUENCE, by which CalDAV clients notice it.
void stamp(RawComponent& vevent, bool revision);

// Writes the event's changes into its VEVENT, then clears them; properties it
// does not change stay.
void applyChanges(RawComponent& vevent, VdirEvent& e);

} // namespace halvo::calendar::vdir
