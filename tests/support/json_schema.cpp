/*
 * Validates JSON values against a directory of schema files held in memory, and checks the tools'
 * output lines with it. A check enters through ref, which finds the document and the place in it;
 * check then walks the keys of that schema and hands them to keyword, which calls back into check
 * for subschemas and into ref for references. Along the way, file names the document that relative
 * references start from, and where is the path to the value being looked at. An empty string means
 * valid, and the first failure text travels straight back up.
 */
#include "support/json_schema.h"

#include <algorithm>
#include <fstream>
#include <mutex>
// GCC 12 warns of libstdc++'s own regex compiler when sanitizers are on
// (a false positive inside the header).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <stdexcept>

namespace halvo::test {
namespace {

using nlohmann::json;

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), since JSON Schema measures
// strings in characters. "é" is C3 A9: C3 counts, A9 does not, so its length is 1.
std::size_t codePoints(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// An unknown type name throws, because it is a mistake in the schema and not in the value.
bool hasType(const json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    if (type == "number") return value.is_number();
    // A float without a fraction is an integer too, as JSON Schema has it: 2.0 survives the round
    // trip through long long, 2.5 comes back as 2 and is refused.
    if (type == "integer")
        return value.is_number_integer() ||
               (value.is_number_float() &&
                value.get<double>() ==
                    static_cast<double>(static_cast<long long>(value.get<double>())));
    throw std::runtime_error("unknown type " + type);
}

// Compiles each pattern once. The reference stays good after the lock is released, because entries
// are never erased and a std::map does not move its elements when others are added.
const std::regex& compiled(const std::string& pattern) {
    static std::mutex lock;
    static std::map<std::string, std::regex> cache;
    std::lock_guard guard(lock);
    auto it = cache.find(pattern);
    if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
    return it->second;
}

// The root's path is empty, which would leave a message without a place, so it is shown as "/".
std::string at(const std::string& where) {
    return where.empty() ? "/" : where;
}

// Keys that check skips because they put no condition on a value. What stands under "$defs" takes
// effect only when a "$ref" points to it.
const std::set<std::string> kAnnotations = {"$schema",  "$id",   "$defs",
                                            "$comment", "title", "description"};

} // namespace

// Keys are paths relative to dir with forward slashes, the same form that ref computes, so lookups
// match by plain string comparison. A file that is not valid JSON throws here, before anything is
// checked.
SchemaSet::SchemaSet(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        documents_[entry.path().lexically_relative(dir).generic_string()] = json::parse(in);
    }
}

// An empty target has neither path nor pointer, so ref stays in file and takes its root schema.
std::string SchemaSet::check(const std::string& file, const json& value) const {
    return ref("", file, value, "");
}

// Resolves a reference relative to the document it stands in. From "calendar/a.json", the target
// "../common.json#/$defs/id" splits into path and pointer; the path becomes
// "calendar/../common.json", then "common.json". A target such as "#/$defs/id" has no path and
// stays in the same document. A missing document is returned as a failure, while a pointer that
// leads nowhere throws.
std::string SchemaSet::ref(const std::string& target, const std::string& file, const json& value,
                           const std::string& where) const {
    std::string::size_type hash = target.find('#');
    std::string path = target.substr(0, hash);
    std::string pointer = hash == std::string::npos ? "" : target.substr(hash + 1);
    std::string document = path.empty() ? file
                                        : (std::filesystem::path(file).parent_path() / path)
                                              .lexically_normal()
                                              .generic_string();
    auto it = documents_.find(document);
    if (it == documents_.end()) return "no schema " + document;
    const json& schema = it->second.at(json::json_pointer(pointer));
    // Passes on document, not file, so that references inside the target resolve from where the
    // target stands.
    return check(schema, document, value, where);
}

// The schema true accepts any value and false none. "then" and "else" are passed over here because
// keyword reads them while it handles "if".
std::string SchemaSet::check(const json& schema, const std::string& file, const json& value,
                             const std::string& where) const {
    if (schema.is_boolean()) return schema.get<bool>() ? "" : at(where) + ": not allowed";
    for (const auto& [key, _] : schema.items()) {
        if (kAnnotations.contains(key) || key == "then" || key == "else") continue;
        if (std::string failure = keyword(key, schema, file, value, where); !failure.empty())
            return failure;
    }
    return "";
}

// Judges one keyword. Those that apply to any type of value come first, then those for objects,
// arrays, strings and numbers; what no branch has answered is sorted out at the end.
std::string SchemaSet::keyword(const std::string& key, const json& schema, const std::string& file,
                               const json& value, const std::string& where) const {
    const json& arg = schema.at(key);
    auto sub = [&](const json& s, const json& v, const std::string& w) {
        return check(s, file, v, w);
    };
    if (key == "$ref") return ref(arg.get<std::string>(), file, value, where);
    if (key == "type") {
        if (arg.is_string() ? hasType(value, arg.get<std::string>())
                            : std::any_of(arg.begin(), arg.end(), [&](const json& t) {
                                  return hasType(value, t.get<std::string>());
                              }))
            return "";
        return at(where) + ": not of type " + arg.dump();
    }
    if (key == "const")
        return value == arg ? "" : at(where) + ": " + value.dump() + " is not " + arg.dump();
    if (key == "enum")
        return std::find(arg.begin(), arg.end(), value) != arg.end()
                   ? ""
                   : at(where) + ": " + value.dump() + " is none of " + arg.dump();
    if (key == "not")
        return sub(arg, value, where).empty() ? at(where) + ": matches what it must not" : "";
    if (key == "allOf") {
        for (const json& s : arg)
            if (std::string failure = sub(s, value, where); !failure.empty()) return failure;
        return "";
    }
    // Tries all the alternatives even after a match, because "oneOf" needs the exact count: with
    // two of three matching, "anyOf" passes and "oneOf" fails with "2 of oneOf match". The
    // collected failures tell why the others did not.
    if (key == "anyOf" || key == "oneOf") {
        std::size_t matches = 0;
        std::string failures;
        for (const json& s : arg) {
            std::string failure = sub(s, value, where);
            if (failure.empty())
                ++matches;
            else
                failures += (failures.empty() ? "" : "; ") + failure;
        }
        if (key == "anyOf" ? matches > 0 : matches == 1) return "";
        return at(where) + ": " + std::to_string(matches) + " of " + key + " match (" + failures +
               ")";
    }
    // A value that fails the condition is not invalid; the outcome only picks the branch, and a
    // branch that is absent accepts the value.
    if (key == "if") {
        const char* branch = sub(arg, value, where).empty() ? "then" : "else";
        return schema.contains(branch) ? sub(schema.at(branch), value, where) : "";
    }
    if (value.is_object()) {
        if (key == "required") {
            for (const json& name : arg)
                if (!value.contains(name.get<std::string>()))
                    return at(where) + ": no member " + name.get<std::string>();
            return "";
        }
        // Each of the three keywords makes its own pass over the members. With "id" declared and
        // the value {"id": 1, "x": 2}, the pass for "properties" checks id and the pass for
        // "additionalProperties" checks x; if the latter is false, the result is "/x: not
        // allowed". "propertyNames" tests the name itself, as a JSON string.
        if (key == "properties" || key == "additionalProperties" || key == "propertyNames") {
            for (const auto& [name, member] : value.items()) {
                bool declared =
                    schema.contains("properties") && schema["properties"].contains(name);
                std::string failure;
                if (key == "properties" && declared)
                    failure = sub(arg.at(name), member, where + "/" + name);
                else if (key == "additionalProperties" && !declared)
                    failure = sub(arg, member, where + "/" + name);
                else if (key == "propertyNames")
                    failure = sub(arg, json(name), where + "/" + name);
                if (!failure.empty()) return failure;
            }
            return "";
        }
    }
    if (value.is_array()) {
        if (key == "items") {
            for (std::size_t i = 0; i < value.size(); ++i)
                if (std::string failure = sub(arg, value[i], where + "/" + std::to_string(i));
                    !failure.empty())
                    return failure;
            return "";
        }
        if (key == "minItems" || key == "maxItems") {
            bool ok = key == "minItems" ? value.size() >= arg.get<std::size_t>()
                                        : value.size() <= arg.get<std::size_t>();
            return ok ? "" : at(where) + ": " + key + " " + arg.dump();
        }
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (key == "minLength" || key == "maxLength") {
            bool ok = key == "minLength" ? codePoints(s) >= arg.get<std::size_t>()
                                         : codePoints(s) <= arg.get<std::size_t>();
            return ok ? "" : at(where) + ": " + key + " " + arg.dump();
        }
        // Searches instead of matching the whole string, as JSON Schema patterns are not anchored:
        // "b" accepts "abc", and "^b$" does not.
        if (key == "pattern")
            return std::regex_search(s, compiled(arg.get<std::string>()))
                       ? ""
                       : at(where) + ": " + value.dump() + " does not match " + arg.dump();
    }
    if (value.is_number()) {
        double v = value.get<double>(), bound = arg.get<double>();
        bool ok = key == "minimum"            ? v >= bound
                  : key == "maximum"          ? v <= bound
                  : key == "exclusiveMaximum" ? v < bound
                  : key == "exclusiveMinimum" ? v > bound
                                              : false;
        if (ok) return "";
        if (key == "minimum" || key == "maximum" || key == "exclusiveMaximum" ||
            key == "exclusiveMinimum")
            return at(where) + ": " + key + " " + arg.dump();
    }
    // Keywords that limit one type of value and say nothing of the others: "minimum" on a string
    // arrives here and passes. A new keyword for a single type must be listed here as well as
    // handled above, or values of other types are reported as unsupported.
    static const std::set<std::string> kApplyElsewhere = {
        "required",         "properties",      "additionalProperties",
        "propertyNames",    "items",           "minItems",
        "maxItems",         "minLength",       "maxLength",
        "pattern",          "minimum",         "maximum",
        "exclusiveMaximum", "exclusiveMinimum"};
    if (kApplyElsewhere.contains(key)) return "";
    return "unsupported keyword " + key + " in " + file;
}

// Loaded at the first call and shared from then on; the initialization of a local static is
// thread-safe.
const SchemaSet& ToolSchemas() {
    static const SchemaSet schemas(HALVO_SCHEMA_DIR);
    return schemas;
}

namespace {

std::string checkLine(const std::string& file, const std::string& out) {
    if (out.empty()) return "";
    // The first newline must also be the last character: "{}\n" passes, "{}\n{}\n" does not.
    if (out.back() != '\n' || out.find('\n') != out.size() - 1) return "not one line: " + out;
    // With exceptions turned off, bad JSON gives a discarded value, so it can be reported together
    // with the output.
    json value = json::parse(out, nullptr, false);
    if (value.is_discarded()) return "not JSON: " + out;
    std::string failure = ToolSchemas().check(file, value);
    return failure.empty() ? "" : file + ": " + failure + "\n" + out;
}

} // namespace

// The command word chooses the schema: "events" leads to "calendar/events.schema.json". An unknown
// word or none can only yield an error, so the error schema applies.
std::string CheckCalendarOutput(const std::vector<std::string>& arguments, const std::string& out) {
    static const std::set<std::string> kCommands = {
        "status", "request-access", "calendars", "events", "create", "update", "delete"};
    std::string file = !arguments.empty() && kCommands.contains(arguments[0])
                           ? "calendar/" + arguments[0] + ".schema.json"
                           : "calendar/error.schema.json";
    return checkLine(file, out);
}

std::string CheckBrokerReply(const std::string& out) {
    return checkLine("keychain/reply.schema.json", out);
}

} // namespace halvo::test
