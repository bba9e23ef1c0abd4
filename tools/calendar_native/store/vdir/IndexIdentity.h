// What an index's answers depend on besides the items: this build of the
// tool, the local zone and the zone data. Any change rebuilds the index.
#pragma once

#include <string>
#include <string_view>

namespace halvo::calendar::vdir {

// The identity of the index of `collection`, as it is written at the head of
// the index and compared when it is loaded.
std::string indexIdentity(std::string_view collection);

} // namespace halvo::calendar::vdir
