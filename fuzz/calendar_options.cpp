// The calendar tool's option map: NUL-separated arguments after the program
// and the command word. Every key comes from a "--" argument, and its value is
// the argument after the last one of that key, or "true".
#include "CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> argv{"halvo-calendar", "events"};
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find('\0', at), text.size());
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    halvo::calendar::Options options = halvo::calendar::args(argv);

    auto isOption = [](const std::string& a) { return a.starts_with("--"); };
    halvo::calendar::Options expected;
    for (std::size_t i = 2; i < argv.size(); ++i) {
        if (!isOption(argv[i])) continue;
        bool hasValue = i + 1 < argv.size() && !isOption(argv[i + 1]);
        expected[argv[i].substr(2)] = hasValue ? argv[i + 1] : "true";
        if (hasValue) ++i;
    }
    if (options != expected) std::abort();
    return 0;
}
