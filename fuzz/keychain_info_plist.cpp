// The broker's reading of a bundle's Contents/Info.plist (XML or binary, with
// libplist). Whatever the file holds, the executable named is one of the
// bundle's own under Contents/MacOS/, or none.
#include "caller/procfs/ProcFsProcessTable.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path bundle;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/halvo-fuzz-bundle-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] { fs::remove_all(bundle.parent_path()); });
    bundle = fs::path(dir) / "Halvo Brenn.app";
    fs::create_directories(bundle / "Contents/MacOS/sub");
    for (const char* name : {"Halvo Brenn", "host"})
        std::ofstream(bundle / "Contents/MacOS" / name) << "#!/bin/sh\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream plist(bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc);
        plist.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    halvo::caller::procfs::ProcFsProcessTable table;
    std::optional<std::string> executable = table.bundleExecutablePath(bundle.string());
    if (executable && *executable != (bundle / "Contents/MacOS/Halvo Brenn").string() &&
        *executable != (bundle / "Contents/MacOS/host").string())
        std::abort();
    return 0;
}
