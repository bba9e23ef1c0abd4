// An item's text as nested components of content lines, kept byte for byte.
// Writes change only the lines they name, so whatever other programs wrote
// (properties and parameters libical does not know included) stays as it was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::calendar::vdir {

struct RawComponent {
    struct Node {
        std::string text; // a content line as read, folding and line end included
        std::string name; // its property name in upper case; empty for a child
        std::shared_ptr<RawComponent> child;
    };
    std::string name; // upper case, for example VEVENT
    std::string begin, end;
    std::vector<Node> nodes;

    std::vector<RawComponent*> children(std::string_view kind);
    void removeProperties(std::string_view propertyName);
    // Adds a folded line (from propertyLine) after the other properties.
    void addLine(std::string line);
    std::shared_ptr<RawComponent> clone() const;
    // The text, every line ending as this component's BEGIN line ends.
    std::string write() const;

private:
    void append(std::string& out) const;
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The one top-level component of the text, or none when it is not well nested
// or goes beyond the bounds of one item (line length, lines, depth).
std::optional<RawComponent> parseRaw(std::string_view text);

} // namespace halvo::calendar::vdir
