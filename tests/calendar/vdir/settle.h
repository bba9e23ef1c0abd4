// Waiting until the files an index is to record have settled: it records a
// file only once its stamp is two whole seconds behind the clock, so a fixed
// sleep after writing sometimes leaves nothing recorded and a test checks
// nothing.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace halvo::calendar::vdir::test {

inline bool settledAt(const std::filesystem::path& path, std::time_t now) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true; // gone: nothing to wait for
    return st.st_mtim.tv_sec < now - 2 && st.st_ctim.tv_sec < now - 2;
}

// Waits until `dir` and everything directly in it have settled.
inline void waitUntilSettled(const std::filesystem::path& dir) {
    auto settled = [&] {
        std::time_t now = std::time(nullptr);
        if (!settledAt(dir, now)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (!settledAt(entry.path(), now)) return false;
        return true;
    };
    for (int i = 0; i < 200 && !settled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(settled()) << dir;
}

} // namespace halvo::calendar::vdir::test
