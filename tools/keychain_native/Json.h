// The broker's JSON reader (RFC 8259, UTF-8 input). Strings come back as
// UTF-16 code units exactly as the text spelled them, unpaired surrogate
// escapes included, because the request's length and character rules count
// code units. Numbers are doubles; booleans stay booleans.
#pragma once

#include "Wiping.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::keychain {

// Text of the request as UTF-16 code units, the unit that length rules count in.
using Text = std::basic_string<char16_t, std::char_traits<char16_t>, WipingAllocator<char16_t>>;

} // namespace halvo::keychain

namespace halvo::keychain::json {

enum class Type { Null, Boolean, Number, String, Array, Object };

struct Value {
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    Text string;
    // Wiping storage here too: a short string lives inside its Value, and a
    // growing container frees the Values it moved.
    std::vector<Value, WipingAllocator<Value>> array;
    std::vector<std::pair<Text, Value>, WipingAllocator<std::pair<Text, Value>>>
        members; // in text order

    Value() = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    // The member named key; of duplicate keys the last one wins. Null when absent.
    const Value* find(std::u16string_view key) const;
    bool isString(std::u16string_view s) const { return type == Type::String && string == s; }
};

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 512;

// The one JSON text in the bytes, or nothing when they are not exactly one
// valid JSON text.
std::optional<Value> Parse(std::span<const std::uint8_t> text);

} // namespace halvo::keychain::json
