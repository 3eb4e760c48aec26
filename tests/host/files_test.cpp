// SPDX-License-Identifier: MIT
// File calls of the simulated host: share modes, the all-or-nothing replace, file information.
#include "config/config.h"
#include "host/host.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Flags for opening a file that must already be there: a missing name fails and nothing is
// created. A handle opened this way reads, but DosWrite on it is refused.
constexpr std::uint32_t kOpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
// Flags for writing a whole file, new or old. What is written through such a handle shows under
// the name only once DosClose succeeds.
constexpr std::uint32_t kReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
// The mode that Open passes for each test. Two opens of one file with it exclude each other, so a
// test must close a handle before it opens the same file again.
constexpr std::uint32_t kMode = 0x001A;

// Wraps DosOpen for tests that only look at the status. The action is dropped, so tests that check
// FILE_EXISTED or FILE_CREATED call DosOpen themselves; size matters to a replace, as the room to
// reserve at the open.
std::uint32_t Open(const char* path, std::uint32_t flags, std::uint32_t& file,
                   std::uint32_t size = 0) {
    std::uint32_t action = 0;
    return DosOpen(path, &file, &action, size, FILE_NORMAL, flags, kMode, nullptr);
}

// Makes every write beyond limit bytes fail with EFBIG, for as long as it lives.
class FileSizeLimit {
  public:
    // The limit counts for the whole process, not for one handle, so tests keep this object in a
    // small block around the one call that is to fail.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write
        // return an error that the host can report.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
        // again, so lowering that would make the restore in the destructor fail.
        rlimit tight{limit, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    // The limit is lifted before the signal's old handling returns, so there is no moment when a
    // write too far could kill the test run.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Each test starts with a CONFIG.SYS of the 11 bytes "old content"; the sizes and the
// unchanged-file checks below rest on that text.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        root.Write(kConfigPath, "old content");
    }
    HostRoot root;
    // Built from root, so it must be declared after it. Members are destroyed in reverse order,
    // which ends inRoot while root still exists.
    InRoot inRoot{root};
};

TEST_F(Files, OpenExistingFailures) {
    root.Write("drives/C/RO.SYS", "read-only");
    root.SetMode("drives/C/RO.SYS", 0444);
    root.MakeDir("drives/C/DIR");
    // A missing name in a directory that exists and a missing directory give different statuses. A
    // read-only file, a directory and the drive's root are all refused at the open, before
    // anything is read or written.
    const struct {
        const char* path;
        std::uint32_t status;
    } cases[] = {
        {"C:\\NONE.SYS", ERROR_OPEN_FAILED}, {"C:\\NONE\\X.SYS", ERROR_PATH_NOT_FOUND},
        {"C:\\RO.SYS", ERROR_ACCESS_DENIED}, {"C:\\DIR", ERROR_ACCESS_DENIED},
        {"C:\\", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        std::uint32_t file = 0;
        EXPECT_EQ(Open(c.path, kOpenExisting, file), c.status) << c.path;
    }
}

TEST_F(Files, OnlyTheSupportedFlagsAndModesAreTaken) {
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    EXPECT_EQ(DosOpen("C:\\CONFIG.SYS", &file, &action, 0, 0, 0x0011, kMode, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen("C:\\CONFIG.SYS", &file, &action, 0, 0, kOpenExisting, 0x0040, nullptr),
              ERROR_INVALID_PARAMETER);
    // A second mode that is accepted, so the refusal of 0x0040 above is not just a refusal of
    // whatever differs from kMode.
    ASSERT_EQ(DosOpen("C:\\CONFIG.SYS", &file, &action, 0, 0, kOpenExisting, 0x0012, nullptr), 0u);
    EXPECT_EQ(action, FILE_EXISTED);
    EXPECT_EQ(DosClose(file), 0u);
    // The first close ends the handle, so closing it twice is an error and not a silent success.
    EXPECT_EQ(DosClose(file), ERROR_INVALID_HANDLE);
}

TEST_F(Files, DenyReadWriteKeepsEveryOtherOpenOut) {
    std::uint32_t first = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, first), 0u);
    std::uint32_t second = 0;
    // The other spelling must reach the same file: were case to count, this open would fail as a
    // missing file and not as a sharing violation.
    EXPECT_EQ(Open("c:\\config.sys", kOpenExisting, second), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open("C:\\CONFIG.SYS", kReplace, second, 3), ERROR_SHARING_VIOLATION);
    // Other programs take part through flock(2).
    int other = ::open((root.Dir() + "/" + kConfigPath).c_str(), O_RDONLY);
    // An flock lock belongs to the open file description, so this separate open conflicts with the
    // host's lock even within one process.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(DosClose(first), 0u);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    // The roles are now reversed: other holds the lock, and the host reports it with the same
    // status as a conflict between two of its own handles.
    EXPECT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, second), ERROR_SHARING_VIOLATION);
    ::close(other);
}

TEST_F(Files, HandlesRunOutAtSixteen) {
    std::vector<std::uint32_t> handles;
    std::uint32_t rc = NO_ERROR;
    // Seventeen tries, stopped at the first failure: F0 to F15 take the sixteen handles and F16 is
    // refused. Each try needs a file of its own, as a second open of one file would fail with a
    // sharing violation instead.
    for (int i = 0; i < 17 && rc == NO_ERROR; ++i) {
        const std::string name = std::string("F") + std::to_string(i) + ".SYS";
        root.Write("drives/C/" + name, "x");
        std::uint32_t file = 0;
        rc = Open(("C:\\" + name).c_str(), kOpenExisting, file);
        if (rc == NO_ERROR) {
            handles.push_back(file);
        }
    }
    EXPECT_EQ(rc, ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(handles.size(), 16u);
    for (std::uint32_t file : handles) {
        // Closing them all proves that the refused open harmed none of them, and leaves no handle
        // taken for later tests in this process.
        EXPECT_EQ(DosClose(file), 0u);
    }
}

TEST_F(Files, ReadAndFileInformation) {
    std::uint32_t file = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, file), 0u);
    FILESTATUS3 info{};
    ASSERT_EQ(DosQueryFileInfo(file, FIL_STANDARD, &info, sizeof info), 0u);
    EXPECT_EQ(info.cbFile, 11u);
    EXPECT_EQ(info.attrFile, FILE_NORMAL);
    EXPECT_NE(info.fdateLastWrite, 0u);
    EXPECT_EQ(DosQueryFileInfo(file, 2, &info, sizeof info), ERROR_INVALID_PARAMETER);
    char bytes[32] = {};
    std::uint32_t read = 0;
    ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &read), 0u);
    EXPECT_EQ(std::string(bytes, read), "old content");
    // At the end of the file a read succeeds with a count of 0, so callers must look at the count
    // and not wait for an error.
    ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &read), 0u);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(DosClose(file), 0u);
    EXPECT_EQ(DosRead(file, bytes, sizeof bytes, &read), ERROR_INVALID_HANDLE);
}

TEST_F(Files, ReplaceShowsNothingUntilTheCloseThenAllAtOnce) {
    // An unusual mode, so that the check at the end can tell a mode carried over to the new file
    // from a default one.
    root.SetMode(kConfigPath, 0640);
    std::uint32_t file = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, 11), 0u);
    std::uint32_t written = 0;
    ASSERT_EQ(DosWrite(file, "new", 3, &written), 0u);
    EXPECT_EQ(written, 3u);
    ASSERT_EQ(DosWrite(file, " content", 8, &written), 0u);
    EXPECT_EQ(root.Read(kConfigPath), "old content");
    EXPECT_EQ(DosClose(file), 0u);
    EXPECT_EQ(root.Read(kConfigPath), "new content");
    // The listing shows that no temporary file stays beside the replaced one.
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
    struct stat st {};
    ASSERT_EQ(::stat((root.Dir() + "/" + kConfigPath).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Files, ReplaceCreatesAMissingFile) {
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    // The test makes no SUB directory, yet the open succeeds; the read at the end shows that the
    // path came out as NEW.SYS in the drive's root.
    ASSERT_EQ(
        DosOpen("C:\\SUB\\..\\NEW.SYS", &file, &action, 2, FILE_NORMAL, kReplace, kMode, nullptr),
        0u);
    EXPECT_EQ(action, FILE_CREATED);
    std::uint32_t written = 0;
    ASSERT_EQ(DosWrite(file, "hi", 2, &written), 0u);
    ASSERT_EQ(DosClose(file), 0u);
    EXPECT_EQ(root.Read("drives/C/NEW.SYS"), "hi");
}

TEST_F(Files, ReplaceOfAReadOnlyFileIsRefused) {
    root.SetMode(kConfigPath, 0444);
    std::uint32_t file = 0;
    EXPECT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, 3), ERROR_ACCESS_DENIED);
    // The refusal comes at the open and leaves nothing new in the directory.
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
}

TEST_F(Files, AFailedWriteDiscardsTheNewFileAndKeepsTheOld) {
    std::uint32_t file = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, 0), 0u);
    std::string big(8192, 'n');
    std::uint32_t written = 0;
    {
        FileSizeLimit limit(4096);
        // Of the 8192 bytes the system may still take the first 4096 before it refuses the rest.
        // The call reports failure and a count of 0, not a partial success.
        EXPECT_EQ(DosWrite(file, big.data(), static_cast<std::uint32_t>(big.size()), &written),
                  ERROR_DISK_FULL);
    }
    EXPECT_EQ(written, 0u);
    // Later writes fail too: a replace with a hole in it never lands.
    EXPECT_EQ(DosWrite(file, "x", 1, &written), ERROR_DISK_FULL);
    // The limit is already lifted here, so the failure is remembered by the handle. A caller that
    // overlooked the failed write still learns from the close that nothing was replaced.
    EXPECT_EQ(DosClose(file), ERROR_DISK_FULL);
    EXPECT_EQ(root.Read(kConfigPath), "old content");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
}

TEST_F(Files, AnInitialSizeTheDiskCannotHoldFailsTheOpen) {
    std::uint32_t file = 0;
    {
        FileSizeLimit limit(4096);
        // Room for 8192 bytes is asked for under a limit of 4096, so the lack of space shows at
        // the open, before a byte is written.
        EXPECT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, 8192), ERROR_DISK_FULL);
    }
    EXPECT_EQ(root.Read(kConfigPath), "old content");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
    // The failed open let go of the lock.
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, file), 0u);
    DosClose(file);
}

TEST_F(Files, AnExistingFileIsNotWrittenInPlace) {
    std::uint32_t file = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, file), 0u);
    // Starts at 7 so that the 0 checked below can only come from the call itself.
    std::uint32_t written = 7;
    EXPECT_EQ(DosWrite(file, "new", 3, &written), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(DosClose(file), 0u);
    EXPECT_EQ(root.Read(kConfigPath), "old content");
}

// The initial size only reserves room: the file is what was written, shorter or longer, where
// the file system reserves (ext4, tmpfs) and where it does not.
TEST_F(Files, AReplaceIsExactlyWhatWasWrittenWhateverItsInitialSize) {
    // With 100 reserved and 5 bytes written the file is 5 bytes long, with no padding; with 0
    // reserved it grows to 19. The last two cases reserve 11 and write 11 and 10 bytes, an exact
    // fit and one byte less.
    const struct {
        std::uint32_t initialSize;
        std::string content;
    } cases[] = {
        {100, "short"}, {0, "longer than nothing"}, {11, "eleven byte"}, {11, "ten bytes!"}};
    for (const auto& c : cases) {
        root.Write(kConfigPath, "old content");
        std::uint32_t file = 0;
        ASSERT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, c.initialSize), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(DosWrite(file, c.content.data(), static_cast<std::uint32_t>(c.content.size()),
                           &written),
                  0u);
        ASSERT_EQ(DosClose(file), 0u);
        EXPECT_EQ(root.Read(kConfigPath), c.content) << c.initialSize;
    }
}

TEST_F(Files, FindFirstReportsTheEntry) {
    unsigned char buffer[FIND_ENTRY_SIZE] = {};
    // HDIR_CREATE asks for a new search handle, which the call stores in the same variable; hence
    // the later check that the value has changed.
    std::uint32_t handle = HDIR_CREATE;
    std::uint32_t count = 1;
    ASSERT_EQ(DosFindFirst("c:\\config.sys", &handle, FILE_READONLY, buffer, sizeof buffer, &count,
                           FIL_STANDARD),
              0u);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(handle, HDIR_CREATE);
    // The name's length byte follows a 4-byte field and the FILESTATUS3 block, and the name
    // follows that byte. It comes back as CONFIG.SYS, 10 characters, although the search was in
    // lower case.
    const unsigned head = 4 + sizeof(FILESTATUS3);
    EXPECT_EQ(buffer[head], 10u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer + head + 1), "CONFIG.SYS");
}

TEST_F(Files, HardErrorSettingIsAccepted) {
    EXPECT_EQ(DosError(FERR_DISABLEHARDERR), 0u);
    EXPECT_EQ(DosError(FERR_ENABLEHARDERR), 0u);
}

// Drive C a FAT12 floppy image, the current directory the root, for the test's time.
class FloppyOnC : public ::testing::Test {
  protected:
    // A skip here leaves image_ and inRoot_ null. The test body does not run then, but TearDown
    // does, and both of its steps cope with that.
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        image_ = std::make_unique<FatImage>(path_, FatKind::Fat12);
        root_.Symlink(path_, "drives/C");
        inRoot_ = std::make_unique<InRoot>(root_);
    }

    void TearDown() override {
        inRoot_.reset();
        std::remove(path_.c_str());
    }

    HostRoot root_;
    // Needs root_ to be built first, so the order of these members matters. The image lies beside
    // the root directory, not in it, so TearDown removes it separately.
    std::string path_ = root_.Dir() + "-image";
    std::unique_ptr<FatImage> image_;
    std::unique_ptr<InRoot> inRoot_;
};

// An image drive's lock is the run's while a file on it is held, and let go with the last such
// file, though the host keeps the image open to serve later paths from what it read of it.
TEST_F(FloppyOnC, TheImageLockGoesWithTheLastFileThatHoldsIt) {
    image_->Put("CONFIG.SYS", "REM one\r\n");
    image_->Put("OTHER.SYS", "REM two\r\n");
    const int other = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    std::uint32_t config = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, config), NO_ERROR);
    ASSERT_EQ(Open("C:\\OTHER.SYS", kOpenExisting, second), NO_ERROR);
    // Both files lie on one image and so share its one lock. The second open succeeded above
    // because the run itself already held it.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(DosClose(config), NO_ERROR);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "let go while OTHER.SYS is held";
    EXPECT_EQ(DosClose(second), NO_ERROR);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "kept after the last file";
    // Without this unlock the next open would meet this descriptor's lock and fail with a sharing
    // violation.
    EXPECT_EQ(::flock(other, LOCK_UN), 0);
    // And taken again by the next file.
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kOpenExisting, config), NO_ERROR);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(DosClose(config), NO_ERROR);
    ::close(other);
}

// What the host keeps of an image between calls holds only while the image is as it was: a
// file that another program put there since is the one read, and a later read finds what the
// run's own replace wrote.
TEST_F(FloppyOnC, WhatAnotherProgramWroteSinceIsWhatIsRead) {
    image_->Put("CONFIG.SYS", "REM first\r\n");
    // Gives the text, or "rc " and the status where the load fails, so that a failed comparison
    // shows the cause. The pointer starts as null, which makes the free harmless if nothing was
    // loaded.
    const auto load = [] {
        char* text = nullptr;
        const std::uint32_t rc = LoadTextFile("C:\\CONFIG.SYS", &text);
        const std::string loaded = rc == NO_ERROR ? std::string(text) : "rc " + std::to_string(rc);
        std::free(text);
        return loaded;
    };
    // The file has no end marker; the 0x1A at the end is added by the load.
    EXPECT_EQ(load(), "REM first\r\n\x1A");
    image_->Put("CONFIG.SYS", "REM theirs, longer\r\n");
    EXPECT_EQ(load(), "REM theirs, longer\r\n\x1A");
    char* text = nullptr;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &text), NO_ERROR);
    // Index 4 is the first letter after "REM ", so the text keeps its length and only one byte
    // differs. A load served from what was kept before the store would still show the small
    // letter.
    text[4] = 'T';
    EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &text), NO_ERROR);
    std::free(text);
    EXPECT_EQ(load(), "REM Theirs, longer\r\n\x1A");
    EXPECT_EQ(image_->Type("CONFIG.SYS"), "REM Theirs, longer\r\n\x1A");
}

// A replace in an image may write more than the size its open gave, or less, or the old size
// with other bytes: the file is what was written, its clusters as many as that needs, and the
// volume clean.
struct Rewrite {
    // Also becomes the end of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    std::size_t initial; // the size the open gives
    std::string content;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Rewrite& rewrite, std::ostream* os) {
    *os << rewrite.name;
}

// 36 bytes of text and 1400 of filler, 1436 in all, so the old file spans three sectors of 512
// bytes.
const std::string kOldContent = "REM old content of several sectors\r\n" + std::string(1400, 'o');

// Takes the parameter from WithParamInterface, not TestWithParam, because FloppyOnC already brings
// the Test base and a second one would be ambiguous.
class ImageRewrite : public FloppyOnC, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(ImageRewrite, TheFileIsWhatWasWrittenAndTheVolumeClean) {
    image_->Put("CONFIG.SYS", kOldContent);
    const Rewrite& rewrite = GetParam();
    std::uint32_t file = 0;
    ASSERT_EQ(Open("C:\\CONFIG.SYS", kReplace, file, static_cast<std::uint32_t>(rewrite.initial)),
              NO_ERROR);
    // In pieces, as a program may write it.
    for (std::size_t at = 0; at < rewrite.content.size(); at += 700) {
        // The 5000 bytes of the longest case go out as seven pieces of 700 and one of 100; empty
        // content makes no write at all, only the open and the close.
        const std::string piece = rewrite.content.substr(at, 700);
        std::uint32_t written = 0;
        ASSERT_EQ(DosWrite(file, piece.data(), static_cast<std::uint32_t>(piece.size()), &written),
                  NO_ERROR);
        ASSERT_EQ(written, piece.size());
    }
    ASSERT_EQ(DosClose(file), NO_ERROR);
    EXPECT_EQ(image_->Type("CONFIG.SYS"), rewrite.content);
    const std::size_t clusters = image_->Clusters("CONFIG.SYS").size();
    EXPECT_GE(clusters * image_->LayoutOf().clusterSize, rewrite.content.size());
    // One cluster fewer would be too few. With clusters of 512 bytes, 1000 bytes need two: 1024
    // holds them and 512 does not, while a third would fail here as 1024 is not below 1000. For
    // empty content nothing is subtracted, as 0 - 1 would wrap round; the test then reads 0 < 1
    // and passes only with no cluster.
    EXPECT_LT((clusters - (rewrite.content.empty() ? 0 : 1)) * image_->LayoutOf().clusterSize,
              std::max<std::size_t>(rewrite.content.size(), 1));
    EXPECT_EQ(image_->Check(), "");
}

// The cases make the chain grow past what the open reserved, give back clusters that 11 bytes do
// not need, and end with none for an empty file. TheOldSizeOtherBytes changes only the byte at
// offset 900, so the size alone cannot show that the new content arrived.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageRewrite,
    ::testing::Values(Rewrite{"MoreThanItsOpenSaid", 10, std::string(5000, 'm')},
                      Rewrite{"LessThanItsOpenSaid", 5000, "REM short\r\n"},
                      Rewrite{"TheOldSizeOtherBytes", kOldContent.size(),
                              kOldContent.substr(0, 900) + "X" + kOldContent.substr(901)},
                      Rewrite{"TheOldSizeShorter", kOldContent.size(), kOldContent.substr(0, 1000)},
                      Rewrite{"Nothing", 0, ""}),
    [](const ::testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

} // namespace
