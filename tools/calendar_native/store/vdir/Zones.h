// Time zones that items define themselves, read once per process.
#pragma once

#include <libical/ical.h>

namespace halvo::calendar::vdir {

// The zone that the item's own VTIMEZONE named `tzid` defines, or none when the
// item defines no such zone. Items that carry the same definition, byte for
// byte, share one zone object, so its transitions are worked out only once;
// a different definition under the same name is a zone of its own. The zone
// lives as long as the process.
icaltimezone* definedZone(icalcomponent* root, const char* tzid);
// What definedZone learnt of the item whose root this is: called before the
// root is freed (ComponentFree does), so that a later item at the same address
// learns its own. The zones themselves stay.
void forgetDefinitionsOf(const icalcomponent* root);

// libical's built-in zone of that name (or its TZID form), loaded whole. libical
// looks its table up without a lock while loading a zone rewrites the table's
// names, so threads that read items take its zones only through here.
icaltimezone* builtinZone(const char* tzid);

} // namespace halvo::calendar::vdir
