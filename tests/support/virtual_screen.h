// A virtual X screen (Xvfb) for tests that show a real dialog, driven with
// xdotool and photographed with ImageMagick's import. Xvfb picks a free
// display itself, so tests may run side by side; it stops with the object and
// dies with the test process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvo::test {

class VirtualScreen {
public:
    VirtualScreen();
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    // The value of DISPLAY for the screen's clients, ":<number>".
    const std::string& display() const { return display_; }

    // The first visible window of that name, once one shows within `bound`;
    // empty when none does.
    std::string waitForWindow(const std::string& name, std::chrono::seconds bound) const;
    // Gives the window the keyboard, then types the keys (xdotool's key names).
    bool press(const std::string& window, const std::vector<std::string>& keys) const;
    // Gives the window the keyboard, then types the text as it stands.
    bool type(const std::string& window, const std::string& text) const;
    // The whole screen as a PNG file.
    bool screenshot(const std::filesystem::path& png) const;

private:
    void stop();

    pid_t server_ = -1;
    std::string display_;
};

} // namespace halvo::test
