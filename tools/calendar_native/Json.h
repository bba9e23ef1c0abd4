// The output value tree and its exact byte form: compact, keys in code-point
// order, the solidus escaped, raw UTF-8 for everything outside the controls.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halvo::calendar {

// Holds only strings, booleans, 64-bit integers, arrays and objects; its
// objects keep their keys sorted, which the byte form requires.
using Value = nlohmann::json;

std::string serialize(const Value& value);

} // namespace halvo::calendar
