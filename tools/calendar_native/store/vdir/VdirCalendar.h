// The calendars of the vdir tree: <root>/<account>/<collection>/.
#pragma once

#include "store/EventStore.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace halvo::calendar::vdir {

class VdirCalendar final : public Calendar {
public:
    std::string id, name, account;
    std::optional<std::vector<double>> color;
    bool readOnly = false;
    std::filesystem::path dir;

    std::string calendarIdentifier() const override { return id; }
    std::string title() const override { return name; }
    std::optional<std::string> sourceTitle() const override { return account; }
    std::optional<std::vector<double>> colorComponents() const override { return color; }
    bool allowsContentModifications() const override { return !readOnly; }
};

// Creates the first-use layout when `root` does not exist; an existing root is
// left exactly as it is.
void ensureLayout(const std::filesystem::path& root);

// Every collection, by account then collection name, bytewise.
std::vector<std::shared_ptr<const VdirCalendar>> readCollections(const std::filesystem::path& root);

// The identifier that <root>/default names, if any.
std::optional<std::string> defaultIdentifier(const std::filesystem::path& root);

// "#RRGGBB" or "#RRGGBBAA": the channels over 255, alpha last.
std::optional<std::vector<double>> parseColor(std::string text);

// The names of a collection's items: *.ics files that are not hidden, bytewise.
std::vector<std::string> itemNames(const std::filesystem::path& dir);

// Whether `name` is one that itemNames could list (the file's type aside).
bool isItemName(std::string_view name);

} // namespace halvo::calendar::vdir
