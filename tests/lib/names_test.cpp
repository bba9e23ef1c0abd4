// What the test's bus says about the names on it, and that asking about a
// name it could start starts nothing.
#include "dbus/Names.h"
#include "private_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace halvo::dbus {
namespace {

using namespace std::chrono_literals;

class NamesTest : public test::PrivateBusTest {};

TEST_F(NamesTest, SayWhoOwnsAName) {
    struct Case {
        std::string name;
        bool owned;
        bool activatable;
    };
    const Case cases[] = {
        {peer_->name(), true, false},
        {test::kPeerName, true, false},
        {"test.Nobody", false, false},
        {test::kActivatableName, false, true},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(NameHasOwner(caller_, one.name, 10s), one.owned) << one.name;
        std::optional<std::string> owner = NameOwner(caller_, one.name, 10s);
        EXPECT_EQ(owner, one.owned ? std::optional<std::string>(peer_->name()) : std::nullopt)
            << one.name;
        EXPECT_EQ(IsActivatable(caller_, one.name, 10s), one.activatable) << one.name;
    }
    // Nothing above started the program the bus has for it.
    EXPECT_FALSE(NameHasOwner(caller_, test::kActivatableName, 10s));
}

} // namespace
} // namespace halvo::dbus
