// Which pinentry program the prompt starts.
#include "pinentry/Program.h"

#include <gtest/gtest.h>

namespace halvo::pinentry {
namespace {

TEST(PinentryProgram, OnlyTheBuildsAbsolutePathReplacesTheSystemsProgram) {
    struct Case {
        const char* configured;
        const char* program;
    };
    const Case cases[] = {
        {"", "/usr/bin/pinentry"},
        {"/opt/pin entry/pinentry-qt", "/opt/pin entry/pinentry-qt"},
        // Relative names would be found from wherever the tool was started.
        {"pinentry-gtk-2", "/usr/bin/pinentry"},
        {"./pinentry", "/usr/bin/pinentry"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(programFor(c.configured), c.program) << c.configured;
}

} // namespace
} // namespace halvo::pinentry
