// The items of a collection directory, as a test sees them.
#pragma once

#include <filesystem>
#include <vector>

namespace halvo::calendar::vdir::test {

inline std::vector<std::filesystem::path> itemsIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".ics") out.push_back(entry.path());
    return out;
}

} // namespace halvo::calendar::vdir::test
