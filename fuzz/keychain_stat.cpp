// The caller check's reading of /proc/<pid>/stat, status, environ and maps.
// Beside arbitrary text, the input makes a stat line as the kernel writes it
// around a command name of any bytes (parentheses and spaces included), which
// must give back the fields it was made with.
#include "caller/procfs/ProcessDirectories.h"

#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

using namespace halvo::caller::procfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseStat(text);
    TracerFromStatus(text);
    SetsLoaderVariables(text);
    DescriptorTableSize(text);
    ExecutableMappings(text);

    FuzzedDataProvider in(data, size);
    auto pid = in.ConsumeIntegral<pid_t>(), parent = in.ConsumeIntegral<pid_t>();
    auto start = in.ConsumeIntegral<std::uint64_t>();
    char state = in.ConsumeIntegralInRange<char>('A', 'Z');
    std::string command = in.ConsumeRandomLengthString(64);
    std::string line =
        std::to_string(pid) + " (" + command + ") " + state + " " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field)
        line += " " + std::to_string(in.ConsumeIntegral<std::int64_t>());
    line += " " + std::to_string(start) + " 0 0\n";
    auto fields = ParseStat(line);
    if (!fields || fields->pid != pid || fields->parent != parent || fields->startTime != start)
        std::abort();
    return 0;
}
