// Regular files opened without waiting, and whole writes.
#include "io/RegularFile.h"
#include "io/WriteAll.h"
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace halvo::io {
namespace {

namespace fs = std::filesystem;

// Tests the two file helpers on real descriptors: openRegularFile with a file, a FIFO and a
// symbolic link, and writeAll on a pipe whose reader goes away. Failures are told apart by the
// returned fields and by errno.
TEST(RegularFile, OnlyARegularFileOpensAndItReadsBlocking) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "file", fifo = dir.path() / "fifo", link = dir.path() / "link";
    std::ofstream(file) << "text";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(file, link);

    RegularFile opened = openRegularFile(AT_FDCWD, file.c_str());
    ASSERT_GE(opened.fd.get(), 0);
    EXPECT_EQ(opened.status.st_size, 4);
    // The descriptor is handed over in blocking mode, whatever was used while opening it.
    EXPECT_EQ(fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);

    // A plain blocking open for reading would hang here, since the FIFO has no writer.
    RegularFile notRegular = openRegularFile(AT_FDCWD, fifo.c_str());
    EXPECT_LT(notRegular.fd.get(), 0);
    EXPECT_TRUE(notRegular.notRegular);

    RegularFile followed = openRegularFile(AT_FDCWD, link.c_str(), O_NOFOLLOW);
    EXPECT_LT(followed.fd.get(), 0);
    // The open itself fails on the link, so the type of the file is never judged.
    EXPECT_FALSE(followed.notRegular);
    EXPECT_EQ(errno, ELOOP);
}

TEST(WriteAll, AReaderThatHasGoneFailsTheWriteAndLeavesNoSignal) {
    // With the default action a SIGPIPE that got through would end the whole test program.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(writeAll(fds[1], "line\n"));
    close(fds[0]);
    EXPECT_FALSE(writeAll(fds[1], "line\n"));
    // Checked before close, which could change errno.
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    sigset_t pending;
    sigpending(&pending);
    // A signal that was only blocked during the write would still be pending here.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    std::signal(SIGPIPE, old);
}

} // namespace
} // namespace halvo::io
