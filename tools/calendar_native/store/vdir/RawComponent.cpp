/*
 * Reads iCalendar text into a tree and writes it back. parseRaw takes the logical lines in turn,
 * keeps the open components on a stack and stores each property line's text next to its upper-case
 * name, by which properties are found. Edits remove or insert whole lines, so the others keep
 * their text, and write() joins everything and settles the line ends. Names passed in for a search
 * must be upper case to match.
 */
#include "store/vdir/RawComponent.h"

#include "store/vdir/Bounds.h"

#include <algorithm>
#include <cctype>

namespace halvo::calendar::vdir {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmedEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.remove_suffix(1);
    return std::string(s);
}

// Splits the text into logical lines, each holding its continuation lines;
// none when a line or their number is beyond the bounds.
std::optional<std::vector<std::string>> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        // A line that starts with a space or tab continues the one before: "SUMMARY:ab" followed
        // by " cd" makes one entry with both line breaks inside.
        do {
            std::size_t nl = text.find('\n', end);
            end = nl == std::string_view::npos ? text.size() : nl + 1;
        } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
        if (end - pos > kMaxLineLength || lines.size() >= kMaxLines) return std::nullopt;
        std::string line(text.substr(pos, end - pos));
        // A last line without a break gets one, so that a line written after it starts afresh;
        // blank lines are dropped.
        if (!line.ends_with('\n')) line += "\r\n";
        if (trimmedEnd(line).size() > 0) lines.push_back(std::move(line));
        pos = end;
    }
    return lines;
}

std::string nameOf(std::string_view line) {
    // "DTSTART;VALUE=DATE:20240503" gives DTSTART; without a separator the whole line is the name.
    return upper(line.substr(0, std::min(line.find_first_of(";:\r\n"), line.size())));
}

std::string valueOf(std::string_view line) {
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string()
                                           : upper(trimmedEnd(line.substr(colon + 1)));
}

} // namespace

std::vector<RawComponent*> RawComponent::children(std::string_view kind) {
    std::vector<RawComponent*> out;
    for (Node& n : nodes)
        if (n.child && n.child->name == kind) out.push_back(n.child.get());
    return out;
}

void RawComponent::removeProperties(std::string_view propertyName) {
    std::erase_if(nodes, [&](const Node& n) { return !n.child && n.name == propertyName; });
}

void RawComponent::addLine(std::string line) {
    // New properties go before the first child, so that they follow the existing properties and do
    // not land after an alarm.
    auto firstChild =
        std::find_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.child != nullptr; });
    Node node{std::move(line), {}, nullptr};
    node.name = nameOf(node.text);
    nodes.insert(firstChild, std::move(node));
}

std::shared_ptr<RawComponent> RawComponent::clone() const {
    // The copied nodes still share their children with this component, so each child is cloned in
    // turn.
    auto copy = std::make_shared<RawComponent>(*this);
    for (Node& n : copy->nodes)
        if (n.child) n.child = n.child->clone();
    return copy;
}

void RawComponent::append(std::string& out) const {
    out += begin;
    for (const Node& n : nodes) {
        if (n.child) {
            n.child->append(out);
        } else {
            out += n.text;
        }
    }
    out += end;
}

std::string RawComponent::write() const {
    std::string text;
    append(text);
    // Lines this store adds end in CRLF; an item that came with LF lines (as
    // vdirsyncer writes them) stays LF, so no item ever mixes the two.
    std::string_view eol = begin.ends_with("\r\n") ? "\r\n" : "\n";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dropping the CR of each CRLF lets both kinds of break reach the next test as a single
        // LF; a CR on its own is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') {
            out += eol;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<RawComponent> parseRaw(std::string_view text) {
    // A byte-order mark is no part of iCalendar, but some writers put one first;
    // it is kept where it stood.
    bool marked = text.starts_with(kByteOrderMark);
    if (marked) text.remove_prefix(kByteOrderMark.size());
    std::optional<std::vector<std::string>> lines = logicalLines(text);
    if (!lines) return std::nullopt;
    std::vector<std::shared_ptr<RawComponent>> open;
    std::optional<RawComponent> top;
    for (std::string& line : *lines) {
        std::string name = nameOf(line);
        if (top) return std::nullopt; // content after the object ends
        if (name == "BEGIN") {
            // The bound also limits how deep clone() and append() recurse on a parsed tree.
            if (open.size() >= kMaxDepth) return std::nullopt;
            auto c = std::make_shared<RawComponent>();
            c->name = valueOf(line);
            c->begin = std::move(line);
            open.push_back(std::move(c));
        } else if (name == "END") {
            // An END must close the innermost open component: END:VCALENDAR while a VEVENT is open
            // rejects the whole text.
            if (open.empty() || valueOf(line) != open.back()->name) return std::nullopt;
            auto done = std::move(open.back());
            open.pop_back();
            done->end = std::move(line);
            if (open.empty()) {
                top = std::move(*done);
            } else {
                open.back()->nodes.push_back({{}, {}, std::move(done)});
            }
        } else {
            if (open.empty()) return std::nullopt;
            open.back()->nodes.push_back({std::move(line), name, nullptr});
        }
    }
    if (!open.empty() || !top) return std::nullopt;
    // The mark joins the line only now, after the component's name was taken from it, and write()
    // then puts it first again.
    if (marked) top->begin.insert(0, kByteOrderMark);
    return top;
}

} // namespace halvo::calendar::vdir
