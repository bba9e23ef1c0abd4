// The process table read from /proc, and host bundles read from disk.
#include "platform/procfs/ProcFsProcessTable.h"
#include "support/process.h"
#include "support/signed_host.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::keychain::procfs {
namespace {

namespace fs = std::filesystem;

TEST(ParentFromStat, ReadsTheFourthFieldAfterTheLastParenthesis) {
    struct Row {
        std::string stat;
        std::optional<pid_t> parent;
    } rows[] = {
        {"123 (bash) S 45 123 123 0 -1 4194560", 45},
        {"123 (a) S 1 (b c) R 45 123 123 0", 45},
        {"123 ()) S 1 ()) S 46 0", 46},
        {"123 (x\ny) S 47 0", 47},
        {"1 (init) S 0 1 1 0", 0},
        {"123 (bash) S 45", std::nullopt},
        {"123 (bash) S x 0", std::nullopt},
        {"123 (bash) S  45 0", std::nullopt},
        {"123 (bash)", std::nullopt},
        {"123 bash S 45 0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ParentFromStat(row.stat), row.parent) << row.stat;
}

// A child that waits until the test ends it.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::function<void()>& before) {
        pid = fork();
        if (pid == 0) {
            before();
            pause();
            _exit(0);
        }
    }
    ~Child() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(ProcFsProcessTable, ParentOfAProcessWithAnOddName) {
    ProcFsProcessTable table;
    // Read up to the first ')', this name gives the parent id 1.
    Child child([] { prctl(PR_SET_NAME, "x) S 1 (y z"); });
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
    std::ofstream(main) << "x";
    fs::path plist = bundle / "Contents/Info.plist";
    auto write = [&](const std::string& text) {
        fs::remove(plist);
        std::ofstream(plist) << text;
    };
    auto dict = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + inner + "</dict></plist>";
    };

    for (bool binary : {false, true}) {
        test::SignedHost::writeInfoPlist(bundle, "Halvo Brenn", binary);
        EXPECT_EQ(table.bundleExecutablePath(bundle.string()), main.string()) << binary;
    }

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
        {"executable missing", [&] { test::SignedHost::writeInfoPlist(bundle, "Gone", false); }},
        {"executable a directory", [&] { test::SignedHost::writeInfoPlist(bundle, "..", false); }},
        {"Info.plist a FIFO",
         [&] {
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
             write(dict("<key>CFBundleExecutable</key><string>Halvo Brenn</string>" +
                        std::string(300 * 1024, ' ')));
         }},
    };
    for (const auto& row : refused) {
        row.setUp();
        EXPECT_EQ(table.bundleExecutablePath(bundle.string()), std::nullopt) << row.name;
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
    fs::create_symlink(dir.path() / "a/dir/file", dir.path() / "b");
    fs::path canonical = fs::canonical(dir.path() / "real/dir/file");
    EXPECT_EQ(table.resolvingSymlinks((dir.path() / "b").string()), canonical.string());
    EXPECT_EQ(table.resolvingSymlinks((dir.path() / "a/./dir/../dir/file").string()),
              canonical.string());
    std::string missing = (dir.path() / "missing").string();
    EXPECT_EQ(table.resolvingSymlinks(missing), missing);
}

} // namespace
} // namespace halvo::keychain::procfs
