// Files read whole and replaced whole, nothing half written left behind, and
// the stamps that tell a file changed.
#include "file/DurableFile.h"
#include "file/FileStamp.h"
#include "support/process.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::file {
namespace {

namespace fs = std::filesystem;

// Every name in `dir`, hidden ones included.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to compare with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionsOf(const fs::path& file) {
    struct stat st {};
    // The mask drops the file type and keeps the set-id and sticky bits beside the usual nine; a
    // failed stat gives 0.
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileStamp, SettlesOnlyOnceBothTimesAreOlderThanTheTick) {
    // The nanoseconds below are at their highest, so now - 3 means just over two seconds ago and
    // settles, while now - 2 means just over one and does not. Either time alone is enough to keep
    // a stamp unsettled.
    constexpr std::time_t now = 1'800'000'000;
    struct Case {
        std::time_t modified, changed;
        bool settled;
    };
    for (const Case& c : {Case{now - 3, now - 3, true}, Case{now - 2, now - 3, false},
                          Case{now - 3, now - 2, false}, Case{now - 2, now - 2, false},
                          Case{now, now - 100, false}, Case{now - 100, now, false}}) {
        // The last four values are the modified time and the changed time, each as seconds and
        // nanoseconds; the third is the size, as the next test shows.
        FileStamp stamp{{1, 2, 3, c.modified, 999999999, c.changed, 999999999}};
        EXPECT_EQ(stamp.settled(now), c.settled) << now - c.modified << " " << now - c.changed;
    }
}

TEST(FileStamp, ARegularFileHasOneAndAWriteOrANewNameChangesIt) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "item";
    std::ofstream(file) << "one";
    std::optional<FileStamp> first = stampOf(file.c_str());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->none());
    EXPECT_EQ(stampOf(file.c_str()), first);
    EXPECT_EQ(first->values[2], 3);

    // The size grows from 3 to 6, so the stamps differ even if both writes fall within one tick of
    // the file system's clock.
    std::ofstream(file, std::ios::app) << "two";
    EXPECT_NE(stampOf(file.c_str()), first);

    EXPECT_EQ(stampOf(dir.path().c_str()), std::nullopt);
    EXPECT_EQ(stampOf("missing", AT_FDCWD), std::nullopt);

    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A relative name is looked up from the directory descriptor, and both ways to the same file
    // must give equal stamps.
    EXPECT_EQ(stampOf("item", fd), stampOf(file.c_str()));
    std::optional<FileStamp> listing = directoryStampOf(fd);
    ASSERT_TRUE(listing);
    // The directory holds as many entries as before and the file's bytes are untouched, yet the
    // listing's stamp has to change.
    fs::rename(file, dir.path() / "renamed");
    EXPECT_NE(directoryStampOf(fd), listing);
    ::close(fd);
    EXPECT_EQ(directoryStampOf(-1), std::nullopt);
}

TEST(DurableFile, ReadsOnlyARegularFileWithinTheLimit) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "file", link = dir.path() / "link", fifo = dir.path() / "fifo";
    std::ofstream(file) << "text";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(file, link);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The link is followed, so mode and stamp are the target's. Four bytes under a limit of 4 are
    // read; under a limit of 3 the same file gives nothing, not its first three bytes.
    std::optional<FileContent> content = readRegularFile(link, 4);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->bytes, "text");
    EXPECT_EQ(content->permissions, 0640u);
    EXPECT_EQ(stampOf(file.c_str()), content->stamp);

    EXPECT_EQ(readRegularFile(file, 3), std::nullopt);
    // Nobody writes to this FIFO, so a plain blocking open would wait here forever.
    EXPECT_EQ(readRegularFile(fifo, 64), std::nullopt);
    EXPECT_EQ(readRegularFile(dir.path(), 64), std::nullopt);
    EXPECT_EQ(readRegularFile(dir.path() / "missing", 64), std::nullopt);
}

TEST(DurableFile, AReplacementTakesItsModeAndLeavesNoTemporary) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "decision";
    std::ofstream(file) << "old\n";
    ASSERT_TRUE(replaceDurably(file, "new\n", 0640));
    EXPECT_EQ(halvo::test::ReadFile(file), "new\n");
    EXPECT_EQ(permissionsOf(file), 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"decision"});

    EXPECT_FALSE(replaceDurably(dir.path() / "missing" / "file", "x", 0600));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"decision"});
}

TEST(DurableFile, ATemporaryIsHiddenBesideItsFileAndGoneUnlessHandedOn) {
    halvo::test::TempDir dir;
    fs::path file = dir.path() / "index";
    std::optional<fs::path> written = writeTemporary(file, "bytes", 0600);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->parent_path(), dir.path());
    // The temporary sits in the target's own directory, which keeps the later rename within one
    // file system.
    EXPECT_TRUE(written->filename().string().starts_with(".index.tmp-"));
    EXPECT_EQ(halvo::test::ReadFile(*written), "bytes");
    ASSERT_TRUE(renameInto(*written, file, Flush::No));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"index"});

    {
        // Two names are there while this object lives: index and the hidden temporary. Leaving the
        // scope without finish() removes the temporary.
        TemporaryFile abandoned(file);
        ASSERT_TRUE(abandoned);
        abandoned.write("half");
        EXPECT_EQ(namesIn(dir.path()).size(), 2u);
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"index"});

    TemporaryFile streamed(file);
    streamed.write("in ");
    streamed.write("slices");
    std::optional<fs::path> done = streamed.finish(Flush::No);
    ASSERT_TRUE(done);
    EXPECT_EQ(halvo::test::ReadFile(*done), "in slices");
    // After finish() the file no longer goes with its object, so a rename that fails has to delete
    // it; the old index keeps its bytes.
    EXPECT_FALSE(renameInto(*done, dir.path() / "missing" / "index"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"index"});
    EXPECT_EQ(halvo::test::ReadFile(file), "bytes");

    EXPECT_FALSE(TemporaryFile(dir.path() / "missing" / "index"));
    EXPECT_EQ(writeTemporary(dir.path() / "missing" / "index", "x", 0600), std::nullopt);
}

TEST(DurableFile, OnlyOldTemporariesAreRemovedAsStale) {
    halvo::test::TempDir dir;
    auto make = [&](const std::string& name, int ageSeconds) {
        fs::path file = dir.path() / name;
        std::ofstream(file) << "x";
        // These are the access and modified times. The changed time cannot be set and stays at the
        // present, so a file's age cannot be judged by that one.
        timespec times[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    make(".item.ics.tmp-AbCdEf", 120);  // a writer's, long ended
    make(".item.ics.tmp-GhIjKl", 0);    // a writer's, perhaps still busy
    make("item.ics.tmp-MnOpQr", 120);   // not hidden: someone else's
    make(".item.ics.tmp-StUvWxY", 120); // not the random part's length
    make(".item.ics.new-AbCdEf", 120);  // another suffix
    fs::create_directory(dir.path() / ".dir.tmp-AbCdEf");
    // With a limit of 60 seconds only the first file goes: it is 120 seconds old, hidden, and ends
    // in .tmp- and six characters. The second matches too but is new.
    removeStaleTemporaries(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(
        namesIn(dir.path()),
        (std::vector<std::string>{".dir.tmp-AbCdEf", ".item.ics.new-AbCdEf", ".item.ics.tmp-GhIjKl",
                                  ".item.ics.tmp-StUvWxY", "item.ics.tmp-MnOpQr"}));
}

} // namespace
} // namespace halvo::file
