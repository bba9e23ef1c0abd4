// Regular files opened without waiting, and whole reads and writes.
#include "io/ReadAll.h"
#include "io/RegularFile.h"
#include "io/WriteAll.h"
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::io {
namespace {

namespace fs = std::filesystem;

// Opens, reads and writes real files and pipes, and checks both the result and what is left in
// errno. With the pipes, the order in which ends are closed decides the outcome: a closed read end
// fails the writer, and a closed write end gives the reader its end of data.
TEST(RegularFile, OnlyARegularFileOpensAndItReadsBlocking) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "file", fifo = dir.path() / "fifo", link = dir.path() / "link";
    std::ofstream(file) << "text";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(file, link);

    RegularFile opened = openRegularFile(AT_FDCWD, file.c_str());
    ASSERT_GE(opened.fd.get(), 0);
    EXPECT_EQ(opened.status.st_size, 4);
    EXPECT_EQ(fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);

    RegularFile notRegular = openRegularFile(AT_FDCWD, fifo.c_str());
    EXPECT_LT(notRegular.fd.get(), 0);
    EXPECT_TRUE(notRegular.notRegular);

    RegularFile followed = openRegularFile(AT_FDCWD, link.c_str(), O_NOFOLLOW);
    EXPECT_LT(followed.fd.get(), 0);
    EXPECT_FALSE(followed.notRegular);
    EXPECT_EQ(errno, ELOOP);
}

TEST(WriteAll, AReaderThatHasGoneFailsTheWriteAndLeavesNoSignal) {
    // The default action would end the process, so merely getting past the failed write shows that
    // no signal was delivered.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(writeAll(fds[1], "line\n"));
    close(fds[0]);
    EXPECT_FALSE(writeAll(fds[1], "line\n"));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    std::signal(SIGPIPE, old);
}

// A pipe gives its bytes in pieces; what is read must be all of them, and a
// source larger than the limit must give nothing rather than a prefix.
TEST(ReadAll, ReadsPiecesToTheEndAndRefusesMoreThanTheLimit) {
    // More than a Linux pipe holds by default, so the writer has to wait for the reader to drain
    // it.
    const std::string sent(200000, 'x');
    struct Case {
        std::size_t limit;
        bool read;
    };
    for (Case c : {Case{sent.size(), true}, Case{sent.size() - 1, false}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t writer = fork();
        if (writer == 0) {
            close(fds[0]);
            for (std::size_t at = 0; at < sent.size(); at += 1000)
                if (!writeAll(fds[1], std::string_view(sent).substr(at, 1000))) _exit(1);
            _exit(0);
        }
        // While the parent held this end open, readAll would never see the end.
        close(fds[1]);
        std::optional<std::string> got = readAll(fds[0], c.limit);
        // Closed before the wait: after a refused read the writer may be stuck on a full pipe, and
        // this makes its write fail so that it exits.
        close(fds[0]);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(got.has_value(), c.read) << c.limit;
        if (got) {
            EXPECT_EQ(*got, sent);
        }
    }
}

TEST(ReadUpTo, StopsWhenFullOrAtTheEndAndTellsAFailedRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(writeAll(fds[1], "abcdef"));
    char buffer[4];
    EXPECT_EQ(readUpTo(fds[0], buffer), 4u);
    // Two bytes are left for a buffer of four; with this end open the next call would wait for
    // more.
    close(fds[1]);
    EXPECT_EQ(readUpTo(fds[0], buffer), 2u);
    EXPECT_EQ(std::string_view(buffer, 2), "ef");
    close(fds[0]);
    EXPECT_EQ(readUpTo(fds[0], buffer), std::nullopt);
}

} // namespace
} // namespace halvo::io
