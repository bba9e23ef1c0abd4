/*
 * Stores an access state as one word with a newline and turns it back into a state. Both
 * directions search the same table, so a stored word reads back as the state it was written for.
 */
#include "privacy/PrivacyFile.h"

#include "file/DurableFile.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace halvo::calendar::privacy {
namespace {

struct Word {
    AccessState state;
    std::string_view text;
};

// Unknown has no row: it can be the result of a read, but a write of it is refused.
constexpr std::array<Word, 5> kWords = {{{AccessState::NotDetermined, "not_determined"},
                                         {AccessState::Restricted, "restricted"},
                                         {AccessState::Denied, "denied"},
                                         {AccessState::FullAccess, "full_access"},
                                         {AccessState::WriteOnly, "write_only"}}};

} // namespace

std::filesystem::path decisionFile(const std::filesystem::path& dataHome) {
    return dataHome / "halvo" / "privacy" / "calendars";
}

AccessState readDecision(const std::filesystem::path& file) {
    // A decision is one short word; anything else in its place (a FIFO, a
    // device, a large file) is a state the tool does not know.
    std::optional<file::FileContent> content = file::readRegularFile(file, 64);
    if (!content) {
        std::error_code ec;
        // Only a file that is plainly absent counts as undecided. One that exists but could not be
        // read, or whose existence cannot be established, gives Unknown.
        return std::filesystem::exists(file, ec) || ec ? AccessState::Unknown
                                                       : AccessState::NotDetermined;
    }
    std::string text = std::move(content->bytes);
    // One newline at most is dropped: "denied\n" and "denied" match, while "denied\n\n" gives
    // Unknown.
    if (text.ends_with('\n')) text.pop_back();
    for (const Word& word : kWords)
        if (text == word.text) return word.state;
    return AccessState::Unknown;
}

bool writeDecision(const std::filesystem::path& file, AccessState state) {
    auto word = std::find_if(kWords.begin(), kWords.end(),
                             [state](const Word& w) { return w.state == state; });
    if (word == kWords.end()) return false;
    std::error_code ec;
    // Directories that are already there are no error.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    std::string text = std::string(word->text) + "\n";
    return file::replaceDurably(file, text, 0600);
}

} // namespace halvo::calendar::privacy
