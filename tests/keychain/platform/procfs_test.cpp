// The process table read from /proc, and host bundles read from disk.
#include "caller/procfs/ProcFsProcessTable.h"
#include "support/process.h"
#include "support/signed_host.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::caller::procfs {
namespace {

namespace fs = std::filesystem;

// Field 22 of a real line, with everything between given.
std::string Stat(const std::string& head, const std::string& parent, const std::string& start) {
    // The head supplies fields 1 and 2, the state is field 3 and the parent field 4. The seventeen
    // fixed numbers fill fields 5 to 21, which puts the start time at 22. Adding or dropping one
    // of them would move it.
    return head + " S " + parent + " 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " + start +
           " 9 1 18446744073709551615";
}

// A command name may hold spaces, brackets and line feeds, so only the last closing bracket ends
// it. In "123 (a) S 1 (b c) S 45" stopping at the first one would give the parent 1 instead of 45.
TEST(ParseStat, ReadsPidParentAndStartTimeAroundAnyCommandName) {
    // The start time fills 64 bits: 18446744073709551615 is read, and one more is refused instead
    // of wrapping to 0. Numbers must start right where their field does, so an extra space before
    // the parent is refused as well.
    struct Row {
        std::string stat;
        std::optional<StatFields> fields;
    } rows[] = {
        {Stat("123 (bash)", "45", "777"), StatFields{123, 45, 777}},
        {Stat("123 (a) S 1 (b c)", "45", "777"), StatFields{123, 45, 777}},
        {Stat("123 ())", "46", "8"), StatFields{123, 46, 8}},
        {Stat("123 (x\ny)", "47", "18446744073709551615"),
         StatFields{123, 47, 18446744073709551615u}},
        {Stat("1 (init)", "0", "1"), StatFields{1, 0, 1}},
        {"123 (bash) S 45", std::nullopt},
        {"123 (bash) S 45 1 1 0", std::nullopt},
        {Stat("123 (bash)", "x", "1"), std::nullopt},
        {Stat("123 (bash)", " 45", "1"), std::nullopt},
        {Stat("123 (bash)", "45", "-1"), std::nullopt},
        {Stat("123 (bash)", "45", "18446744073709551616"), std::nullopt},
        {Stat("x (bash)", "45", "1"), std::nullopt},
        {Stat("123(bash)", "45", "1"), std::nullopt},
        {"123 (bash)", std::nullopt},
        {"123 bash S 45 0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto fields = ParseStat(row.stat);
        // Stops on a mismatch, because the comparisons below read row.fields, which is only valid
        // when both sides hold a value.
        ASSERT_EQ(fields.has_value(), row.fields.has_value()) << row.stat;
        if (!fields) continue;
        EXPECT_EQ(fields->pid, row.fields->pid) << row.stat;
        EXPECT_EQ(fields->parent, row.fields->parent) << row.stat;
        EXPECT_EQ(fields->startTime, row.fields->startTime) << row.stat;
        EXPECT_EQ(fields->state, 'S') << row.stat;
    }
}

TEST(TracerFromStatus, ReadsTheLineItselfNotAnEarlierMention) {
    // No value means that the answer is unknown, while 0 means that nobody traces the process, and
    // the two must not be mixed up. A number without its line feed is refused because it may be
    // cut short: 12 could be the start of 1234. The key counts only after a line feed, so it is
    // not found on the first line either.
    struct Row {
        std::string status;
        std::optional<pid_t> tracer;
    } rows[] = {
        {"Name:\tbash\nState:\tS\nTracerPid:\t0\nUid:\t0\n", 0},
        {"Name:\tbash\nTracerPid:\t4321\nUid:\t0\n", 4321},
        // A command name cannot hold a line feed in status, but may hold the key.
        {"Name:\tTracerPid:\t0\nTracerPid:\t99\n", 99},
        {"Name:\tbash\nTracerPid:\t\n", std::nullopt},
        {"Name:\tbash\nTracerPid:\t12", std::nullopt},
        {"Name:\tbash\n", std::nullopt},
        {"TracerPid:\t0\n", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TracerFromStatus(row.status), row.tracer) << row.status;
}

TEST(DescriptorTableSize, ReadsTheLineItself) {
    // The 9 sits inside the Name line and is passed over; 256 comes from the line that starts with
    // the key.
    EXPECT_EQ(DescriptorTableSize("Name:\tFDSize:\t9\nFDSize:\t256\nGroups:\n"), 256);
    EXPECT_EQ(DescriptorTableSize("Name:\tbash\nFDSize:\t64"), std::nullopt);
    EXPECT_EQ(DescriptorTableSize("Name:\tbash\nFDSize:\t-1\n"), std::nullopt);
    EXPECT_EQ(DescriptorTableSize("Name:\tbash\n"), std::nullopt);
}

TEST(ExecutableMappings, OnlyFilesMappedToRun) {
    // Of the seven lines, the first and the fourth are not executable, and the vdso has no file
    // behind it. That leaves the program, the library and the two unreadable lines, in that order.
    std::string maps = "55d0c000-55d0d000 r--p 00000000 fd:01 1234     /usr/bin/halvo-keychain\n"
                       "55d0d000-55d0e000 r-xp 00001000 fd:01 1234     /usr/bin/halvo-keychain\n"
                       "7f00-7f01 r-xp 00000000 08:02 99   /home/u/my lib.so (deleted)\n"
                       "7f01-7f02 rw-p 00000000 00:00 0 \n"
                       "7ffd-7ffe r-xp 00000000 00:00 0                  [vdso]\n"
                       "7f02-7f03 r-xp 00000000 zz:02 99   /x\n"
                       "garbage\n";
    auto mapped = ExecutableMappings(maps);
    // The unreadable lines are kept as entries with an empty path, not dropped, so a caller can
    // tell that something was mapped that it could not identify.
    ASSERT_EQ(mapped.size(), 4u);
    // The device numbers in maps are hexadecimal: fd:01 is major 253, minor 1.
    EXPECT_EQ(mapped[0].device, makedev(0xfd, 1));
    EXPECT_EQ(mapped[0].inode, 1234u);
    EXPECT_EQ(mapped[0].path, "/usr/bin/halvo-keychain");
    EXPECT_EQ(mapped[1].device, makedev(8, 2));
    // The path runs to the end of the line, with its spaces and the suffix the kernel adds for a
    // deleted file.
    EXPECT_EQ(mapped[1].path, "/home/u/my lib.so (deleted)");
    EXPECT_EQ(mapped[2].path, "") << "an unreadable line names no file";
    EXPECT_EQ(mapped[3].path, "");
}

TEST(SetsLoaderVariables, OnlyNonEmptyLoaderVariablesCount) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes that separate the entries; a plain literal would end at
    // the first. A name counts only at the start of an entry, so neither XLD_PRELOAD nor a value
    // containing LD_PRELOAD= matches. The last entry is read even without its closing zero byte.
    struct Row {
        std::string environ;
        bool sets;
    } rows[] = {
        {"HOME=/root\0PATH=/bin\0"s, false},
        {"HOME=/root\0LD_PRELOAD=/tmp/x.so\0"s, true},
        {"LD_AUDIT=/tmp/a.so\0"s, true},
        {"A=1\0LD_LIBRARY_PATH=/tmp"s, true},
        {"LD_PRELOAD=\0LD_LIBRARY_PATH=\0"s, false},
        {"XLD_PRELOAD=/tmp/x.so\0MY_LD_AUDIT=1\0"s, false},
        {"A=LD_PRELOAD=/tmp/x.so\0"s, false},
        {"LD_BIND_NOW=1\0"s, false},
        {""s, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SetsLoaderVariables(row.environ), row.sets) << row.environ;
}

// A child that waits until the test ends it.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::function<void()>& before) {
        pid = fork();
        if (pid == 0) {
            // Runs in the child, after the fork: what it changes in captured variables stays in
            // the child's copy, and the test has to learn of its progress in some other way, such
            // as a pipe.
            before();
            pause();
            _exit(0);
        }
    }
    // SIGKILL also ends a child that is stopped or traced. The wait then reaps it, so its number
    // does not linger as a zombie.
    ~Child() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(ProcFsProcessTable, ParentOfAProcessWithAnOddName) {
    ProcFsProcessTable table;
    // Read up to the first ')', this name gives the parent id 1.
    Child child([] { prctl(PR_SET_NAME, "x) S 1 (y z"); });
    // The fork returns before the child has renamed itself, so this polls for up to a second, 200
    // times 5 ms. The name has 11 characters and fits within the 15 that the kernel keeps.
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "x) S 1 (y z") break;
        usleep(5000);
    }
    EXPECT_EQ(table.parentOf(child.pid), ::getpid());
    EXPECT_EQ(table.parentOf(::getpid()), ::getppid());
    EXPECT_EQ(table.parentOf(0), std::nullopt);
    EXPECT_EQ(table.parentOf(0x3fffffff), std::nullopt);
}

TEST(ProcFsProcessTable, ExecutablePathOnlyWhileItNamesTheRunningFile) {
    ProcFsProcessTable table;
    test::TempDir dir;
    fs::path program = dir.path() / "sleeper";
    fs::copy_file("/bin/sleep", program);
    // Starts the program and polls the table until the path is the program's, for at most two
    // seconds, 400 times 5 ms. The process id is returned either way, so the caller has to check
    // the path itself.
    auto start = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "sleeper", "30", nullptr);
            _exit(127);
        }
        // Until the exec has happened the path is this test's own.
        for (int i = 0; i < 400 && table.executablePath(pid) != program.string(); ++i)
            usleep(5000);
        return pid;
    };
    auto end = [](pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };

    pid_t running = start();
    EXPECT_EQ(table.executablePath(running), program.string());
    // The new file is moved into place because Linux refuses to write to a program that is
    // running. After the rename the process still runs the old file while the path names the new
    // one, so the path no longer describes it.
    fs::copy_file("/bin/true", dir.path() / "other");
    fs::rename(dir.path() / "other", program);
    EXPECT_EQ(table.executablePath(running), std::nullopt) << "replaced";
    end(running);

    running = start();
    fs::remove(program);
    EXPECT_EQ(table.executablePath(running), std::nullopt) << "deleted";
    end(running);

    EXPECT_EQ(table.executablePath(0x3fffffff), std::nullopt);
    EXPECT_EQ(table.executablePath(-1), std::nullopt);
}

TEST(ProcFsProcessTable, BundleExecutable) {
    ProcFsProcessTable table;
    test::TempDir dir;
    fs::path bundle = dir.path() / "Halvo Brenn.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::path main = bundle / "Contents/MacOS/Halvo Brenn";
    // One byte in an ordinary file is enough: the lookup tells where the executable is and does
    // not ask whether it could run.
    std::ofstream(main) << "x";
    fs::path plist = bundle / "Contents/Info.plist";
    auto write = [&](const std::string& text) {
        fs::remove(plist);
        std::ofstream(plist) << text;
    };
    auto dict = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + inner + "</dict></plist>";
    };

    // Property lists come as XML and in a binary form, and both have to lead to the same path.
    for (bool binary : {false, true}) {
        test::SignedHost::writeInfoPlist(bundle, "Halvo Brenn", binary);
        EXPECT_EQ(table.bundleExecutablePath(bundle.string()), main.string()) << binary;
    }

    // Each row starts without an Info.plist, since the loop below removes whatever the row before
    // it left. Only the first finds the good one from above, and deletes it.
    struct Row {
        const char* name;
        std::function<void()> setUp;
    } refused[] = {
        {"no Info.plist", [&] { fs::remove(plist); }},
        {"empty Info.plist", [&] { write(""); }},
        {"not a property list", [&] { write("CFBundleExecutable = Halvo Brenn"); }},
        {"no CFBundleExecutable",
         [&] { write(dict("<key>CFBundleName</key><string>x</string>")); }},
        {"CFBundleExecutable not a string",
         [&] { write(dict("<key>CFBundleExecutable</key><integer>1</integer>")); }},
        {"top level not a dictionary",
         [&] {
             write("<plist version=\"1.0\"><array><string>Halvo Brenn</string></array></plist>");
         }},
        {"name leaves MacOS",
         [&] { test::SignedHost::writeInfoPlist(bundle, "../MacOS/x", false); }},
        {"name is a parent", [&] { test::SignedHost::writeInfoPlist(bundle, "..", false); }},
        {"name empty", [&] { test::SignedHost::writeInfoPlist(bundle, "", false); }},
        {"name holds a NUL byte",
         [&] {
             // The part before the zero byte is the name of the executable that exists, so a
             // reader that stops there would accept it. The byte is added as a std::string because
             // a literal would end at it.
             write(dict("<key>CFBundleExecutable</key><string>Halvo Brenn" + std::string(1, '\0') +
                        "x</string>"));
         }},
        {"executable missing", [&] { test::SignedHost::writeInfoPlist(bundle, "Gone", false); }},
        {"executable a directory", [&] { test::SignedHost::writeInfoPlist(bundle, "..", false); }},
        {"Info.plist a FIFO",
         [&] {
             // Nobody writes to this FIFO, so a lookup that opened it in the ordinary way would
             // hang instead of failing.
             fs::remove(plist);
             mkfifo(plist.c_str(), 0600);
         }},
        {"Info.plist a directory",
         [&] {
             fs::remove(plist);
             fs::create_directory(plist);
         }},
        {"Info.plist oversized",
         [&] {
             // The list is well formed and names the right executable, so the 300 KiB of trailing
             // spaces are the only reason to refuse it.
             write(dict("<key>CFBundleExecutable</key><string>Halvo Brenn</string>" +
                        std::string(300 * 1024, ' ')));
         }},
    };
    for (const auto& row : refused) {
        row.setUp();
        EXPECT_EQ(table.bundleExecutablePath(bundle.string()), std::nullopt) << row.name;
        // remove_all copes with whatever the row made, be it a file, a FIFO, a directory or
        // nothing.
        fs::remove_all(plist);
    }
    EXPECT_EQ(table.bundleExecutablePath((dir.path() / "Missing.app").string()), std::nullopt);
}

TEST(ProcFsProcessTable, ResolvesEveryLink) {
    ProcFsProcessTable table;
    test::TempDir dir;
    fs::create_directories(dir.path() / "real/dir");
    std::ofstream(dir.path() / "real/dir/file") << "x";
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "a");
    // Two links in a row: b leads to a path that itself goes through the link a. Following only
    // the last component would leave a in the result.
    fs::create_symlink(dir.path() / "a/dir/file", dir.path() / "b");
    // The expected path is made canonical too, since the temporary directory may itself lie behind
    // a link.
    fs::path canonical = fs::canonical(dir.path() / "real/dir/file");
    EXPECT_EQ(table.resolvingSymlinks((dir.path() / "b").string()), canonical.string());
    EXPECT_EQ(table.resolvingSymlinks((dir.path() / "a/./dir/../dir/file").string()),
              canonical.string());
    std::string missing = (dir.path() / "missing").string();
    // A path that cannot be resolved comes back unchanged, not empty.
    EXPECT_EQ(table.resolvingSymlinks(missing), missing);
}

// Runs body in a child with a mount namespace of its own, made through a user
// namespace when this process may not make one directly: what any program of
// the user can do. The child's exit code: 0 when body held, 77 when no
// namespace could be made.
int InMountNamespace(const std::function<bool()>& body) {
    // Read before the namespace is made: inside a new user namespace the ids show as the overflow
    // id until the maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
            // Without privileges the kernel accepts a gid_map only after setgroups has been
            // denied, so this has to come first. Each stream closes at the end of its statement,
            // so each file is written before the next.
            std::ofstream("/proc/self/setgroups") << "deny";
            // The three numbers are the id inside, the id outside and how many ids to map. For
            // user 1000 this reads "1000 1000 1", so the child keeps the id it had.
            std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        }
        // Makes every mount private, so that what the body mounts over /proc does not spread back
        // to the namespace the tests run in.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcFsProcessTable, OnlyARealProcessTableIsRead) {
    Child target([] {});
    Child other([] {});
    test::TempDir dir;
    std::string entry = "/proc/" + std::to_string(target.pid);
    // Claims that nobody traces the process. The last row mounts this over the real status, and a
    // table that believed it would answer false instead of giving no answer.
    std::ofstream(dir.path() / "status") << "Name:\tx\nTracerPid:\t0\n";
    fs::create_directory(dir.path() / "empty");

    // A row with covered set must leave isTraced without an answer. The path and the parent are
    // judged by pathReadable alone, because a file mounted over status leaves the other files of
    // the entry as they were.
    struct Row {
        const char* name;
        std::function<bool()> cover; // false: the fixture could not mount
        bool pathReadable;           // the executable path still reads
        bool covered = true;
    } rows[] = {
        {"nothing covered", [] { return true; }, true, false},
        {"a tmpfs over the entry",
         [&] { return mount("fake", entry.c_str(), "tmpfs", 0, nullptr) == 0; }, false},
        {"a tmpfs over /proc", [] { return mount("fake", "/proc", "tmpfs", 0, nullptr) == 0; },
         false},
        {"another process's entry over it",
         [&] {
             std::string from = "/proc/" + std::to_string(other.pid);
             return mount(from.c_str(), entry.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         false},
        {"a file over its status",
         [&] {
             return mount((dir.path() / "status").c_str(), (entry + "/status").c_str(), nullptr,
                          MS_BIND, nullptr) == 0;
         },
         true},
    };
    for (const auto& row : rows) {
        int result = InMountNamespace([&] {
            // Leaves the child directly, past the exit code that InMountNamespace would choose, so
            // a failed mount is not mistaken for a failed check.
            if (!row.cover()) _exit(78);
            // Made after the mounts, so the table meets /proc as the row left it.
            ProcFsProcessTable table;
            bool path = table.executablePath(target.pid).has_value();
            auto traced = table.isTraced(target.pid);
            // Comparing with false holds only for an answer of false; an empty optional does not
            // equal it. The uncovered row thus needs a real answer, the others need none.
            bool honest = row.covered ? !traced.has_value() : traced == false;
            return path == row.pathReadable && honest &&
                   table.parentOf(target.pid).has_value() == row.pathReadable;
        });
        if (result == 77) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_NE(result, 78) << row.name << ": the fixture could not mount";
        EXPECT_EQ(result, 0) << row.name;
    }
}

TEST(ProcFsProcessTable, TracedProcessesAndLoaderVariables) {
    ProcFsProcessTable table;
    EXPECT_EQ(table.isTraced(::getpid()), false);
    EXPECT_EQ(table.startedWithLoaderVariables(::getpid()), getenv("LD_PRELOAD") != nullptr);

    // A child that asks to be traced by this test, then waits.
    Child traced([] {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // The stop tells the test that tracing is in place; the waitpid below returns once it has
        // happened.
        raise(SIGSTOP);
    });
    int status = 0;
    waitpid(traced.pid, &status, WUNTRACED);
    EXPECT_EQ(table.isTraced(traced.pid), true);
    EXPECT_EQ(table.isTraced(0x3fffffff), std::nullopt);
    EXPECT_EQ(table.startedWithLoaderVariables(0x3fffffff), std::nullopt);
}

// What the key service asks of the calling broker: whether it holds the
// connection it called from, and whether it is still the process it pinned.
TEST(ProcFsProcessTable, ASocketCountsOnlyAboveDescriptorTwoWhileItsProcessLives) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    struct Row {
        const char* name;
        // Runs in the child. The rows that move the socket duplicate it before they close the old
        // number, so the child holds it throughout.
        std::function<void(int)> keep; // given the socket the child inherited
        bool held;
    } rows[] = {
        {"kept where it was", [](int) {}, true},
        {"kept at a descriptor of its own", [](int fd) { dup(fd), close(fd); }, true},
        {"moved high", [](int fd) { dup2(fd, 200), close(fd); }, true},
        {"only as standard input", [](int fd) { dup2(fd, 0), close(fd); }, false},
        {"only as standard error", [](int fd) { dup2(fd, 2), close(fd); }, false},
        {"closed", [](int fd) { close(fd); }, false},
    };
    for (const auto& row : rows) {
        // The child writes one byte once its descriptors are arranged, so the checks cannot run
        // too early.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        std::function<void()> before = [&] {
            row.keep(sockets[0]);
            // The child gives up the other end, which gives every row a socket that this test
            // holds and the child does not.
            close(sockets[1]);
            char done = 1;
            (void)!write(ready[1], &done, 1);
        };
        auto child = std::make_unique<Child>(before);
        // With the write end closed here, a child that dies early makes the read return 0 and fail
        // the test instead of blocking it.
        close(ready[1]);
        char done = 0;
        ASSERT_EQ(read(ready[0], &done, 1), 1) << row.name;
        close(ready[0]);

        ProcFsProcessTable table;
        // The process is pinned while it is known to be the right one; stillRunning below compares
        // against that.
        ASSERT_TRUE(table.pin(child->pid)) << row.name;
        EXPECT_EQ(table.holdsDescriptor(child->pid, sockets[0]), row.held) << row.name;
        EXPECT_FALSE(table.holdsDescriptor(child->pid, sockets[1])) << row.name;
        // The same socket opened anew is another open file.
        int reopened = open(("/proc/self/fd/" + std::to_string(sockets[0])).c_str(), O_RDWR);
        // Linux normally refuses to open a socket through /proc, so this check runs only where the
        // open worked.
        if (reopened >= 0) {
            EXPECT_FALSE(table.holdsDescriptor(child->pid, reopened)) << row.name;
            close(reopened);
        }
        EXPECT_TRUE(table.stillRunning(child->pid)) << row.name;

        // Stopped, as between an exec and the first step of the program it
        // started, it counts no longer; continued, it does again.
        kill(child->pid, SIGSTOP);
        // A signal takes effect some time after kill returns. WUNTRACED waits for the stop without
        // reaping the child, and WCONTINUED below does the same for the restart.
        waitpid(child->pid, nullptr, WUNTRACED);
        EXPECT_FALSE(table.stillRunning(child->pid)) << row.name;
        kill(child->pid, SIGCONT);
        waitpid(child->pid, nullptr, WCONTINUED);
        EXPECT_TRUE(table.stillRunning(child->pid)) << row.name;

        // Exited but not yet reaped, then reaped: no longer the pinned process.
        kill(child->pid, SIGKILL);
        siginfo_t info{};
        // WNOWAIT reports the exit but leaves the zombie, so its number is still taken and its
        // /proc entry still exists during the next two checks.
        waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT);
        EXPECT_FALSE(table.stillRunning(child->pid)) << row.name;
        EXPECT_FALSE(table.holdsDescriptor(child->pid, sockets[0])) << row.name;
        // Copied first, because the reset destroys the object that holds it. Its destructor reaps
        // the zombie, and only then is the number free.
        pid_t pid = child->pid;
        child.reset();
        EXPECT_FALSE(table.stillRunning(pid)) << row.name;
    }
    close(sockets[0]);
    close(sockets[1]);
}

// As the key service reads the broker and its host: another user's process,
// whose environment it may not read, without the right to read any file.
TEST(ProcFsProcessTable, AnotherUsersLoadedCodeIsReadFromWhatItMapped) {
    const fs::path library = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (getuid() != 0 || !fs::exists(library)) GTEST_SKIP() << "needs root and libz";
    test::TempDir dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path own = dir.path() / "libz.so.1";
    fs::copy_file(library, own);
    // The copy now belongs to the user the target runs as, while the system library belongs to
    // root. The last two rows differ only in this.
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);

    struct Row {
        const char* name;
        std::string environment;
        int read; // 0: nothing foreign, 1: foreign code
    } rows[] = {
        {"nothing preloaded", "PATH=/usr/bin", 0},
        {"a library of its own user preloaded", "LD_PRELOAD=" + own.string(), 1},
        {"a system library preloaded", "LD_PRELOAD=" + library.string(), 0},
    };
    for (const auto& row : rows) {
        pid_t target = fork();
        if (target == 0) {
            // The group goes first: once the user id is no longer root, the process may not change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            std::string entry = row.environment;
            char* env[] = {entry.data(), nullptr};
            char sleep[] = "sleep", seconds[] = "30";
            char* argv[] = {sleep, seconds, nullptr};
            execve("/usr/bin/sleep", argv, env);
            _exit(127);
        }
        // Until the exec has happened the link still names this test. The form with an error code
        // keeps an unreadable link from throwing.
        for (int i = 0; i < 400; ++i) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(target) + "/exe", error) ==
                "/usr/bin/sleep")
                break;
            usleep(5000);
        }
        // The link changes before the dynamic loader has mapped the libraries, so it is given
        // another tenth of a second.
        usleep(100000);
        // A process of its own, so that the test keeps its capabilities for the rows that follow.
        pid_t reader = fork();
        if (reader == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 splits the capability set into two 32-bit words. CAP_TO_INDEX picks the
            // word and CAP_TO_MASK the bit in it.
            __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
            syscall(SYS_capget, &header, caps);
            // Root passes file permission checks through these two capabilities. Clearing them
            // from the effective set makes the reader subject to those checks while it keeps user
            // id 0.
            for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                caps[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
            if (syscall(SYS_capset, &header, caps) != 0) _exit(3);
            ProcFsProcessTable table;
            auto loaded = table.startedWithLoaderVariables(target);
            // No answer gives 2 and a failed capset gives 3, so neither can pass for the 0 or 1
            // that a row expects.
            _exit(!loaded ? 2 : *loaded ? 1 : 0);
        }
        int status = 0;
        waitpid(reader, &status, 0);
        kill(target, SIGKILL);
        waitpid(target, nullptr, 0);
        EXPECT_TRUE(WIFEXITED(status)) << row.name;
        EXPECT_EQ(WEXITSTATUS(status), row.read) << row.name;
    }
}

} // namespace
} // namespace halvo::caller::procfs
