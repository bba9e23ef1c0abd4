// The key service's check of the calling broker, over the fake process tree:
// the broker (100) of the host (50), called from the service (7).
#include "BrokerCheck.h"
#include "Confinement.h"
#include "fakes/caller_fakes.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::key_service {
namespace {

using keychain::fakes::CallerWorld;

constexpr pid_t kBroker = 100;

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

class BrokerCheckTest : public ::testing::Test {
protected:
    // The socket pair is real because the check is handed a real descriptor. What fstat says of
    // it, device and inode, is what the fake process table then lists as held by the broker, so
    // the two sides agree unless a test changes one.
    void SetUp() override {
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        connection_.fd = sockets[0];
        peer_.fd = sockets[1];
        struct stat st;
        ASSERT_EQ(::fstat(connection_.fd, &st), 0);
        socket_ = {st.st_dev, st.st_ino};
        reset();
    }

    // Gives a world in which the check passes, with an empty log. The socket pair and the views
    // count are kept, so a test that calls this in a loop still uses the same connection.
    void reset() {
        world = std::make_shared<CallerWorld>();
        world->processes.self = 7;
        world->processes.sockets[kBroker] = {socket_};
        log.clear();
    }

    // The returned checker refers back to the fixture: it takes whatever world is current when it
    // asks for a view, and writes to the fixture's log. A false argument stands for a service
    // without CAP_SYS_PTRACE.
    BrokerCheck check(bool capable = true) {
        return BrokerCheck(
            CallerWorld::kTerms, capable,
            [this] {
                ++views;
                // Each pointer shares ownership of the whole world while pointing at one part of
                // it, so a view keeps its world alive even after reset has replaced it.
                return CallerView{{world, &world->processes}, {world, &world->codeSigning}};
            },
            [this](std::string_view line) { log += std::string(line) + "\n"; });
    }

    // The proof is the fixture's own descriptor, lent for the call; connection_ still closes it.
    CallerInfo call() const {
        return {.busName = ":1.42", .uid = 1000, .pid = kBroker, .proof = connection_.fd};
    }

    std::shared_ptr<CallerWorld> world;
    // Counts how often a checker asked for a view of the processes: none without the capability,
    // one for each call otherwise.
    int views = 0;
    std::string log;
    Descriptor connection_, peer_;
    std::pair<dev_t, ino_t> socket_;
};

TEST_F(BrokerCheckTest, TheBrokerOnItsOwnConnectionIsServed) {
    EXPECT_TRUE(check().mayUseKeys(call())) << log;
    // Pinned before anything is read of it; the same process at the end.
    const auto& asked = world->processes.asked;
    // An assertion, not an expectation, because the indexes below would run past a shorter list.
    // With exactly four entries, asked[2] would have to be both "exe 100" and "holds 100", so
    // passing takes at least five.
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0], "pin 100");
    EXPECT_EQ(asked[1], "holds 100");
    EXPECT_EQ(asked[2], "exe 100");
    EXPECT_EQ(asked[asked.size() - 2], "holds 100");
    EXPECT_EQ(asked.back(), "still 100");
    EXPECT_EQ(world->codeSigning.checked, (std::vector<pid_t>{kBroker, 50}));
}

// Each row makes one change to a world and a call that would otherwise be served, so the refusal
// can be laid to that change alone.
TEST_F(BrokerCheckTest, RefusalCases) {
    struct Row {
        const char* name;
        std::function<void(CallerWorld&, CallerInfo&)> change;
    } rows[] = {
        {"no process", [](CallerWorld&, CallerInfo& c) { c.pid = 0; }},
        {"process 1", [](CallerWorld&, CallerInfo& c) { c.pid = 1; }},
        {"no descriptor sent", [](CallerWorld&, CallerInfo& c) { c.proof = -1; }},
        {"a descriptor that is no socket",
         [](CallerWorld&, CallerInfo& c) { c.proof = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
        {"the process has gone", [](CallerWorld& w, CallerInfo&) { w.processes.gone = {kBroker}; }},
        {"the process holds not that socket",
         [](CallerWorld& w, CallerInfo&) {
             w.processes.sockets[kBroker] = {{1, 2}};
         }},
        {"another process holds that socket",
         [](CallerWorld& w, CallerInfo&) {
             // The socket moves from 100 to 101 while the call still names 100: an existing holder
             // is not enough, it has to be the named process.
             w.processes.sockets[101] = w.processes.sockets[kBroker];
             w.processes.sockets.erase(kBroker);
         }},
        {"not the broker",
         [](CallerWorld& w, CallerInfo&) {
             w.codeSigning.identifiers[kBroker] = "org.example.halvo.calendar";
         }},
        {"the broker of another bundle",
         [](CallerWorld& w, CallerInfo&) { w.processes.parents[kBroker] = 60; }},
        {"the broker's tracer unknown",
         [](CallerWorld& w, CallerInfo&) { w.processes.unreadableStatus.insert(kBroker); }},
        {"the host's tracer unknown",
         [](CallerWorld& w, CallerInfo&) { w.processes.unreadableStatus.insert(50); }},
        {"the broker started with loader variables",
         [](CallerWorld& w, CallerInfo&) { w.processes.loaderVariables[kBroker] = true; }},
        {"replaced while it was checked",
         [](CallerWorld& w, CallerInfo&) { w.processes.replaced = {kBroker}; }},
    };
    for (auto& row : rows) {
        reset();
        CallerInfo caller = call();
        row.change(*world, caller);
        EXPECT_FALSE(check().mayUseKeys(caller)) << row.name;
        // reset emptied the log, so this line was written for this row; ":1.42" is the bus name
        // from call().
        EXPECT_NE(log.find("refused :1.42"), std::string::npos) << row.name << ": " << log;
        // Closes only what a row opened itself, such as /dev/null. The fixture's connection is
        // needed by the rows that follow, and -1 is no descriptor.
        if (caller.proof != connection_.fd && caller.proof >= 0) ::close(caller.proof);
    }
}

TEST_F(BrokerCheckTest, WithoutTheCapabilityEveryoneIsRefusedAndTheLogSaysWhy) {
    BrokerCheck refusing = check(false);
    // Already logged by the constructor, before any call. The log is then cleared so that the
    // second search can only find what the refused call wrote.
    EXPECT_NE(log.find("CAP_SYS_PTRACE"), std::string::npos) << log;
    log.clear();
    EXPECT_FALSE(refusing.mayUseKeys(call()));
    EXPECT_NE(log.find("CAP_SYS_PTRACE"), std::string::npos) << log;
    EXPECT_EQ(views, 0) << "nothing is read of a process the service cannot see whole";
}

// A pid the bus named for one call may belong to another process by the next.
TEST_F(BrokerCheckTest, EachCallLooksAfresh) {
    BrokerCheck checking = check();
    EXPECT_TRUE(checking.mayUseKeys(call()));
    EXPECT_TRUE(checking.mayUseKeys(call()));
    // One checker, two calls, two views: a view kept from the first call would leave the count at
    // 1.
    EXPECT_EQ(views, 2);
}

// The capability is read from the effective set: one merely permitted, as
// after a start that did not raise it, does not count.
TEST(MayReadOtherProcesses, ReadsTheEffectiveSet) {
    // Process id 0 means the calling process, so the same header serves the parent here and the
    // child after the fork.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    const auto index = CAP_TO_INDEX(CAP_SYS_PTRACE);
    const auto mask = CAP_TO_MASK(CAP_SYS_PTRACE);
    // A process can raise into its effective set only what is in its permitted set, so without
    // this the child's first capset would fail.
    if ((data[index].permitted & mask) == 0) GTEST_SKIP() << "CAP_SYS_PTRACE is not permitted here";
    // The sets are changed in a child so that the test process keeps its own for the tests after
    // this one.
    pid_t child = fork();
    if (child == 0) {
        data[index].effective |= mask;
        bool raised =
            syscall(SYS_capset, &header, data) == 0 && confinement::MayReadOtherProcesses();
        // Only the effective bit is dropped and the permitted one stays, so a reader of the
        // permitted set would still answer true and fail the test.
        data[index].effective &= ~mask;
        bool lowered =
            syscall(SYS_capset, &header, data) == 0 && !confinement::MayReadOtherProcesses();
        // _exit leaves without running the exit handlers and buffers copied from the parent; the
        // status is the only result handed back.
        _exit(raised && lowered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace halvo::key_service
