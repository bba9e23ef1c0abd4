/*
 * Builds JSON text by walking the value tree depth first and appending to a single string.
 * serialize checks the top level and starts the walk, write picks a form by kind and calls itself
 * for members and elements, and writeString handles both keys and string values. A kind with no
 * form here throws, so the caller gets either the complete text or none.
 */
#include "Json.h"

#include "text/Utf8.h"

#include <cstdint>
#include <stdexcept>

namespace halvo::calendar {
namespace {

void writeString(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char, pass the
        // control test below and index hex out of range.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else if (std::size_t len = text::Utf8SequenceLength(std::string_view(s).substr(i))) {
                // Copies a whole multi-byte sequence and steps over it; continue belongs to the
                // loop and skips the single step at its end.
                out.append(s, i, len);
                i += len;
                continue;
            } else {
                // Text from the command line need not be UTF-8; the output must be.
                out += "\xEF\xBF\xBD";
            }
        }
        // Escapes and replacements use up one byte, so after a bad byte reading resumes at the
        // very next one.
        ++i;
    }
    out += '"';
}

void write(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            write(out, member);
        }
        out += '}';
        break;
    }
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) out += ',';
            first = false;
            write(out, element);
        }
        out += ']';
        break;
    }
    case Value::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        break;
    case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    // Null, floating-point and binary values end up here.
    default:
        throw std::logic_error("value of a kind the output does not hold");
    }
}

} // namespace

std::string serialize(const Value& value) {
    if (!value.is_object()) throw std::logic_error("top level of the output is not an object");
    std::string out;
    write(out, value);
    return out;
}

} // namespace halvo::calendar
