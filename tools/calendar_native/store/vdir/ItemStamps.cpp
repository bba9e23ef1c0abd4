#include "store/vdir/ItemStamps.h"

#include <cstddef>
#include <system_error>
#include <thread>

namespace halvo::calendar::vdir {
namespace {

// Below this many items per thread a second thread costs more than it saves.
constexpr std::size_t kStampsPerThread = 2000;

} // namespace

std::vector<char>
unchangedOf(int dir, const std::vector<std::string_view>& names,
            const std::function<std::optional<file::FileStamp>(std::size_t)>& expected) {
    std::vector<char> same(names.size());
    auto take = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (std::optional<file::FileStamp> was = expected(i)) {
                std::optional<file::FileStamp> now = file::stampOf(names[i].data(), dir);
                same[i] = now && *now == *was;
            }
    };
    std::size_t half = names.size() / 2;
    std::optional<std::thread> helper;
    if (half >= kStampsPerThread) {
        // Without a second thread this one asks alone.
        try {
            helper.emplace(take, half, names.size());
        } catch (const std::system_error&) {}
    }
    take(0, helper ? half : names.size());
    if (helper) helper->join();
    return same;
}

} // namespace halvo::calendar::vdir
