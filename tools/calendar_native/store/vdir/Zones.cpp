#include "store/vdir/Zones.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvo::calendar::vdir {
namespace {

struct ZoneFree {
    void operator()(icaltimezone* z) const { icaltimezone_free(z, 1); }
};

// libical works out a zone's transitions from its 1970 start on first use and
// keeps them in the zone object, which costs milliseconds per zone: one object
// per distinct definition makes that a cost per process, not per item.
struct ZoneTable {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<icaltimezone, ZoneFree>, std::less<>> zones;
    // Per item, the zone each TZID it asked for named: writing a definition out
    // to compare it is most of what reading a zoned item costs, and an item asks
    // for its zones once per time it holds. Items are never changed in the tree.
    std::unordered_map<const icalcomponent*, std::vector<std::pair<std::string, icaltimezone*>>>
        items;
};

ZoneTable& table() {
    static ZoneTable t;
    return t;
}

// An iterator of its own: the item reader may be walking the root's children
// with the root's one built-in iterator.
icalcomponent* definition(icalcomponent* root, const char* tzid) {
    for (icalcompiter it = icalcomponent_begin_component(root, ICAL_VTIMEZONE_COMPONENT);
         icalcomponent* c = icalcompiter_deref(&it); icalcompiter_next(&it)) {
        icalproperty* p = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
        const char* id = p ? icalproperty_get_tzid(p) : nullptr;
        if (id && std::strcmp(id, tzid) == 0) return c;
    }
    return nullptr;
}

} // namespace

icaltimezone* definedZone(icalcomponent* root, const char* tzid) {
    ZoneTable& t = table();
    {
        std::lock_guard<std::mutex> hold(t.lock);
        auto item = t.items.find(root);
        if (item != t.items.end())
            for (const auto& [id, zone] : item->second)
                if (id == tzid) return zone;
    }
    icalcomponent* vtimezone = definition(root, tzid);
    if (!vtimezone) return nullptr;
    std::unique_ptr<char, decltype(&std::free)> text(icalcomponent_as_ical_string_r(vtimezone),
                                                     &std::free);
    if (!text) return nullptr;
    std::lock_guard<std::mutex> hold(t.lock);
    auto found = t.zones.find(std::string_view(text.get()));
    if (found == t.zones.end()) {
        std::unique_ptr<icaltimezone, ZoneFree> zone(icaltimezone_new());
        icalcomponent* copy = icalcomponent_new_clone(vtimezone);
        if (!zone || !copy || !icaltimezone_set_component(zone.get(), copy)) {
            if (copy) icalcomponent_free(copy);
            return nullptr;
        }
        found = t.zones.emplace(text.get(), std::move(zone)).first;
    }
    t.items[root].emplace_back(tzid, found->second.get());
    return found->second.get();
}

void forgetDefinitionsOf(const icalcomponent* root) {
    ZoneTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.items.erase(root);
}

icaltimezone* builtinZone(const char* tzid) {
    // The table's lock: reading a definition may fill libical's table too.
    std::lock_guard<std::mutex> hold(table().lock);
    icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid);
    if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
    // Loaded now, under the lock: a zone in use is never loaded meanwhile.
    if (zone) icaltimezone_get_component(zone);
    return zone;
}

} // namespace halvo::calendar::vdir
