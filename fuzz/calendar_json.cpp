// The calendar tool's JSON writer. Values are built from the input (strings of
// any bytes, integers, booleans, arrays, objects with UTF-8 keys); what the writer makes must
// parse with a reference parser to the same value, its strings as the output
// shows them (ReplaceInvalidUtf8), and write again to the same bytes.
#include "Json.h"
#include "text/Utf8.h"

#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

using halvo::calendar::Value;

namespace {

Value object(FuzzedDataProvider& in, Value& shown, int depth);

Value build(FuzzedDataProvider& in, Value& shown, int depth) {
    switch (depth > 6 ? in.ConsumeIntegralInRange(0, 3) : in.ConsumeIntegralInRange(0, 5)) {
    case 0: {
        std::string s = in.ConsumeRandomLengthString(64);
        shown = halvo::text::ReplaceInvalidUtf8(s);
        return s;
    }
    case 1:
        return shown = in.ConsumeIntegral<std::int64_t>();
    case 2:
        return shown = in.ConsumeIntegral<std::uint64_t>();
    case 3:
        return shown = in.ConsumeBool();
    case 4: {
        Value a = Value::array();
        shown = Value::array();
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes(); --n) {
            Value element;
            a.push_back(build(in, element, depth + 1));
            shown.push_back(std::move(element));
        }
        return a;
    }
    default:
        return object(in, shown, depth);
    }
}

Value object(FuzzedDataProvider& in, Value& shown, int depth) {
    Value o = Value::object();
    shown = Value::object();
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes(); --n) {
        // Keys are the tool's own names, always UTF-8.
        std::string key = halvo::text::ReplaceInvalidUtf8(in.ConsumeRandomLengthString(16));
        Value member;
        o[key] = build(in, member, depth + 1);
        shown[key] = std::move(member);
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Value shown;
    Value value = object(in, shown, 0);
    std::string bytes = halvo::calendar::serialize(value);
    Value parsed = Value::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) std::abort();
    if (parsed != shown || halvo::calendar::serialize(parsed) != bytes) std::abort();
    return 0;
}
