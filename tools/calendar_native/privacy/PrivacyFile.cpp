#include "privacy/PrivacyFile.h"

#include "linux/DurableFile.h"

#include <array>
#include <fstream>
#include <iterator>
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
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return std::filesystem::exists(file, ec) || ec ? -1 : 0;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
