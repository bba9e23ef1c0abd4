// The dispatcher passes the access gate for the commands its table marks, and
// only for those.
#include "Dispatch.h"
#include "fakes/harness.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;

namespace {

// Prints a fixed line, so the output shows whether the dispatcher reached the handler.
void answer(Context& ctx, const Options&) {
    emit(ctx.out, Value{{"ok", true}});
}

// Both entries share one handler, so a difference in outcome can only come from the flag.
constexpr CommandEntry kProbes[] = {
    {"gated", answer, true},
    {"open", answer, false},
};

} // namespace

TEST(Dispatch, NeedsAccessFlagDecidesWhetherTheGateComesFirst) {
    struct Case {
        const char* word;
        AccessState access;
        int status;
        bool ran;
    };
    // A refused gate exits with 3 before the handler runs. The open command runs even while access
    // is undecided.
    const Case cases[] = {
        {"gated", AccessState::Denied, 3, false},      {"gated", AccessState::Restricted, 3, false},
        {"gated", AccessState::FullAccess, 0, true},   {"open", AccessState::Denied, 0, true},
        {"open", AccessState::NotDetermined, 0, true},
    };
    for (const Case& c : cases) {
        Harness h;
        h.opener.status = c.access;
        Result r = h.run({"halvo-calendar", c.word}, kProbes);
        EXPECT_EQ(r.status, c.status) << c.word << " " << static_cast<int>(c.access);
        EXPECT_EQ(r.out == "{\"ok\":true}\n", c.ran) << c.word << " " << static_cast<int>(c.access);
        // No case asks for access: the gated ones start with a decision and the open ones skip the
        // gate.
        EXPECT_EQ(h.store.requests, 0);
    }
}

TEST(Dispatch, EveryCommandButStatusNeedsAccess) {
    // Walks the real table, so a new command without the flag fails here.
    for (const CommandEntry& command : commandTable())
        EXPECT_EQ(command.needsAccess, command.word != "status") << command.word;
}
