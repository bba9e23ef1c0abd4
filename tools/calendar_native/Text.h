// Comparing and searching what a person typed against calendar text, the same
// way in every locale. All texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace halvo::calendar {

// Equal when compared without regard to letter case (Unicode case folding).
bool sameIgnoringCase(std::string_view a, std::string_view b);

// The Unicode default lowercase mapping, no locale tailoring.
std::string lowercase(std::string_view text);

// Whether `part` occurs in `text`, canonically equivalent sequences counting as
// equal. A match never starts or ends inside a base character's run of combining
// marks, so "e" is not found in "é". The empty `part` is found nowhere.
bool containsCanonically(std::string_view text, std::string_view part);

} // namespace halvo::calendar
