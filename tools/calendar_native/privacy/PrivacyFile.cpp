#include "privacy/PrivacyFile.h"

#include "linux/DurableFile.h"

#include <array>
#include <string>
#include <string_view>

namespace halvo::calendar::privacy {
namespace {

constexpr std::array<std::string_view, 5> kWords = {"not_determined", "restricted", "denied",
                                                    "full_access", "write_only"};

} // namespace

std::filesystem::path decisionFile(const std::filesystem::path& dataHome) {
    return dataHome / "halvo" / "privacy" / "calendars";
}

int readDecision(const std::filesystem::path& file) {
    // A decision is one short word; anything else in its place (a FIFO, a
    // device, a large file) is a state the tool does not know.
    std::optional<FileContent> content = readRegularFile(file, 64);
    if (!content) {
        std::error_code ec;
        return std::filesystem::exists(file, ec) || ec ? -1 : 0;
    }
    std::string text = std::move(content->bytes);
    if (text.ends_with('\n')) text.pop_back();
    for (std::size_t i = 0; i < kWords.size(); ++i)
        if (text == kWords[i]) return static_cast<int>(i);
    return -1;
}

bool writeDecision(const std::filesystem::path& file, int state) {
    if (state < 0 || state >= static_cast<int>(kWords.size())) return false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    std::string text = std::string(kWords[static_cast<std::size_t>(state)]) + "\n";
    return replaceDurably(file, text, 0600);
}

} // namespace halvo::calendar::privacy
