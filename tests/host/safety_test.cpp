// SPDX-License-Identifier: MIT
// The host among other programs, in process: a registry that another program creates
// meanwhile, a CONFIG.SYS that another program changes between load and store, dates without
// a time zone.
#include "config/config.h"
#include "host/host.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(Safety, ARegistryThatAnotherProgramCreatedMeanwhileIsNeverReplaced) {
    HostRoot root;
    InRoot inRoot(root);
    EXPECT_EQ(root.List("."), "");
    WinRegisterObjectClass("XJDisk", "xjdesk");
    WinReplaceObjectClass("DTDisk", "XJDisk", 1);
    const std::string theirs = "; made by another program\n[Classes]\nTheirs=theirmod\n";
    root.Write("classes.ini", theirs);
    // The run turns to something else: its registry changes would be written now.
    EXPECT_EQ(DosError(FERR_ENABLEHARDERR), NO_ERROR);
    EXPECT_EQ(root.Read("classes.ini"), theirs);
    EXPECT_EQ(root.List("."), "classes.ini");
}

// A free-standing buffer of loaded text, freed at the end.
struct LoadedText {
    ~LoadedText() {
        std::free(text);
    }
    char* text = nullptr;
};

// What another program does to CONFIG.SYS between a load and a store.
enum class Meddling { None, SameSize, OtherSize, RenamedOver, Removed, DriveRepointed };

struct LostUpdateCase {
    const char* name;
    Meddling meddling;
};

void PrintTo(const LostUpdateCase& c, std::ostream* out) {
    *out << c.name;
}

class LostUpdate : public ::testing::TestWithParam<LostUpdateCase> {};

TEST_P(LostUpdate, AStoreNeverOverwritesAChangeMadeSinceTheLoad) {
    const LostUpdateCase& c = GetParam();
    HostRoot root;
    const std::string original = "SET HELP=C:\\HELP;\r\n\x1A";
    // Drive C is a link, as a mount table entry, to the directory that holds the file.
    root.Write("c1/CONFIG.SYS", original);
    root.Write("c2/CONFIG.SYS", original);
    root.Symlink("../c1", "drives/C");
    // A load time well apart from any later change, so that a change within the same clock
    // tick still gives the file another modification time.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PathIn(root, "c1/CONFIG.SYS").c_str(), past, 0), 0);
    InRoot inRoot(root);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    ASSERT_EQ(std::string(loaded.text), original);
    loaded.text[0] = 'R'; // our edit: "RET HELP"

    std::optional<std::string> theirs;
    switch (c.meddling) {
    case Meddling::None:
        break;
    case Meddling::SameSize: {
        theirs = "SET HELP=C:\\MINE;\r\n\x1A";
        ASSERT_EQ(theirs->size(), original.size());
        int fd = ::open(PathIn(root, "c1/CONFIG.SYS").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, theirs->data(), theirs->size(), 0),
                  static_cast<ssize_t>(theirs->size()));
        ::close(fd);
        break;
    }
    case Meddling::OtherSize:
        theirs = "SET HELP=C:\\THEIR\\HELP;\r\n\x1A";
        root.Write("c1/CONFIG.SYS", *theirs);
        break;
    case Meddling::RenamedOver:
        theirs = original;
        root.Write("c1/NEW.TMP", *theirs);
        ASSERT_EQ(
            ::rename(PathIn(root, "c1/NEW.TMP").c_str(), PathIn(root, "c1/CONFIG.SYS").c_str()), 0);
        break;
    case Meddling::Removed:
        ASSERT_EQ(::unlink(PathIn(root, "c1/CONFIG.SYS").c_str()), 0);
        break;
    case Meddling::DriveRepointed:
        theirs = original;
        ASSERT_EQ(::unlink(PathIn(root, "drives/C").c_str()), 0);
        root.Symlink("../c2", "drives/C");
        break;
    }
    const std::uint32_t rc = StoreTextFile("C:\\CONFIG.SYS", &loaded.text);
    if (c.meddling == Meddling::None) {
        EXPECT_EQ(rc, NO_ERROR);
        EXPECT_EQ(root.Read("c1/CONFIG.SYS"), "RET HELP=C:\\HELP;\r\n\x1A");
        return;
    }
    EXPECT_EQ(rc, ERROR_SHARING_VIOLATION);
    if (c.meddling == Meddling::Removed) {
        EXPECT_FALSE(root.Exists("c1/CONFIG.SYS"));
        EXPECT_EQ(root.List("c1"), "");
    } else if (c.meddling == Meddling::DriveRepointed) {
        EXPECT_EQ(root.Read("c1/CONFIG.SYS"), original);
        EXPECT_EQ(root.Read("c2/CONFIG.SYS"), *theirs);
    } else {
        EXPECT_EQ(root.Read("c1/CONFIG.SYS"), *theirs);
    }
    EXPECT_EQ(root.List("c1"), c.meddling == Meddling::Removed ? "" : "CONFIG.SYS");
    EXPECT_EQ(root.List("c2"), "CONFIG.SYS");
}

INSTANTIATE_TEST_SUITE_P(Meddlings, LostUpdate,
                         ::testing::Values(LostUpdateCase{"Unchanged", Meddling::None},
                                           LostUpdateCase{"SameSize", Meddling::SameSize},
                                           LostUpdateCase{"OtherSize", Meddling::OtherSize},
                                           LostUpdateCase{"RenamedOver", Meddling::RenamedOver},
                                           LostUpdateCase{"Removed", Meddling::Removed},
                                           LostUpdateCase{"DriveRepointed",
                                                          Meddling::DriveRepointed}),
                         [](const ::testing::TestParamInfo<LostUpdateCase>& info) {
                             return std::string(info.param.name);
                         });

// However many files a process has loaded since, a change to the first of them is still seen.
TEST(Safety, ALoadIsRememberedWhateverWasLoadedAfterIt) {
    HostRoot root;
    const std::string original = "SET HELP=C:\\HELP;\r\n\x1A";
    for (int i = 0; i < 40; ++i) {
        root.Write("drives/C/F" + std::to_string(i) + ".SYS", original);
    }
    InRoot inRoot(root);
    std::vector<LoadedText> loaded(40);
    for (int i = 0; i < 40; ++i) {
        const std::string path = "C:\\F" + std::to_string(i) + ".SYS";
        ASSERT_EQ(LoadTextFile(path.c_str(), &loaded[static_cast<std::size_t>(i)].text), NO_ERROR);
    }
    const std::string theirs = "SET HELP=C:\\MINE;\r\n\x1A";
    root.Write("drives/C/F0.SYS", theirs);
    EXPECT_EQ(StoreTextFile("C:\\F0.SYS", &loaded[0].text), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(root.Read("drives/C/F0.SYS"), theirs);
    EXPECT_EQ(StoreTextFile("C:\\F1.SYS", &loaded[1].text), NO_ERROR);
}

// Sets TZ for as long as it lives, and puts the old value back.
class TimeZone {
  public:
    explicit TimeZone(const char* zone) {
        if (const char* value = std::getenv("TZ")) {
            saved_ = value;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    std::optional<std::string> saved_;
};

TEST(Safety, FileDatesAreUniversalTimeWhateverTheTimeZone) {
    HostRoot root;
    root.Write("drives/C/STAMP.SYS", "x");
    // 2024-02-29 23:59:58 UTC: another day and month 14 hours east, another hour 12 west.
    const timespec when[2] = {{1709251198, 0}, {1709251198, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PathIn(root, "drives/C/STAMP.SYS").c_str(), when, 0), 0);
    const std::uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
    const std::uint16_t time = (23 << 11) | (59 << 5) | (58 / 2);
    InRoot inRoot(root);
    for (const char* zone : {"UTC0", "XYZ-14", "ABC+12"}) {
        TimeZone tz(zone);
        std::uint32_t file = 0;
        std::uint32_t action = 0;
        ASSERT_EQ(DosOpen("C:\\STAMP.SYS", &file, &action, 0, FILE_NORMAL,
                          OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr),
                  NO_ERROR);
        FILESTATUS3 info{};
        EXPECT_EQ(DosQueryFileInfo(file, FIL_STANDARD, &info, sizeof info), NO_ERROR);
        EXPECT_EQ(DosClose(file), NO_ERROR);
        EXPECT_EQ(info.fdateLastWrite, date) << zone;
        EXPECT_EQ(info.ftimeLastWrite, time) << zone;

        unsigned char found[FIND_ENTRY_SIZE] = {};
        std::uint32_t handle = HDIR_CREATE;
        std::uint32_t count = 1;
        ASSERT_EQ(DosFindFirst("C:\\STAMP.SYS", &handle, FILE_NORMAL, found, sizeof found, &count,
                               FIL_STANDARD),
                  NO_ERROR);
        FILESTATUS3 listed{};
        std::memcpy(&listed, found + 4, sizeof listed);
        EXPECT_EQ(listed.fdateLastWrite, date) << zone;
        EXPECT_EQ(listed.ftimeLastWrite, time) << zone;
    }
}

} // namespace
