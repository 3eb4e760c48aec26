// SPDX-License-Identifier: MIT
// Host paths: confined to their drive, case-blind, never through a link.
#include "host/host.h"
#include "support/host_internals.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives only the search's status: the one entry fetched into the buffer is never looked at.
// FILE_READONLY does not ask for directories, so a directory at the end of a path counts as no
// match, while one missing on the way is a path error.
std::uint32_t Find(const std::string& path) {
    unsigned char buffer[FIND_ENTRY_SIZE];
    std::uint32_t handle = HDIR_CREATE;
    std::uint32_t count = 1;
    return DosFindFirst(path.c_str(), &handle, FILE_READONLY, buffer, sizeof buffer, &count,
                        FIL_STANDARD);
}

// Opens the file and reads what it holds, or gives the open's status.
std::string ReadThrough(const std::string& path) {
    // With no create flag, a missing file makes the open fail rather than leaving a new one
    // behind. The status comes back as text, so a test can tell "error 5", access denied, from
    // what a file holds.
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    std::uint32_t rc = DosOpen(path.c_str(), &file, &action, 0, FILE_NORMAL,
                               OPEN_ACTION_OPEN_IF_EXISTS, 0x001A, nullptr);
    if (rc != NO_ERROR) {
        return "error " + std::to_string(rc);
    }
    char bytes[64] = {};
    // The length comes from the count read, not from a terminator. At most 63 bytes are taken,
    // more than any text these tests write.
    std::uint32_t read = 0;
    DosRead(file, bytes, sizeof bytes - 1, &read);
    DosClose(file);
    return std::string(bytes, read);
}

// Three files are called "secret", in the host root, in drives and in drives/C, each with its own
// text, so what is read tells which directory a path ended in.
class HostPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root.Write("drives/C/SYSTEM/FILE.TXT", "in C");
        root.Write("drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL", "module");
        root.Write("drives/secret", "outside the drives");
        root.Write("secret", "in the host root");
        root.Write("drives/C/secret", "root of C");
    }
    // Must stay declared before inRoot, which is built from it and destroyed first.
    HostRoot root;
    InRoot inRoot{root};
};

// A path without a drive goes to C, the boot drive when there is no host.ini, and one without a
// leading backslash starts at the drive's root. A missing last name is ERROR_NO_MORE_FILES; a
// missing directory, or a file used as one, is ERROR_PATH_NOT_FOUND.
TEST_F(HostPaths, ResolveAsTheHostWould) {
    const struct {
        std::string path;
        std::uint32_t status;
    } cases[] = {
        {"C:\\SYSTEM\\FILE.TXT", NO_ERROR},
        {"c:\\system\\file.txt", NO_ERROR},
        {"C:/SYSTEM/FILE.TXT", NO_ERROR},
        {"C:\\\\SYSTEM\\.\\FILE.TXT", NO_ERROR},
        {"C:SYSTEM\\FILE.TXT", NO_ERROR},
        {"\\SYSTEM\\FILE.TXT", NO_ERROR},
        {"SYSTEM\\FILE.TXT", NO_ERROR},
        {"d:\\zeduda\\netlib\\xjgmdl10.dll", NO_ERROR},
        {"C:\\SYSTEM", ERROR_NO_MORE_FILES},
        {"C:\\", ERROR_NO_MORE_FILES},
        {"C:\\SYSTEM\\NONE.TXT", ERROR_NO_MORE_FILES},
        {"C:\\NONE\\FILE.TXT", ERROR_PATH_NOT_FOUND},
        {"C:\\SYSTEM\\FILE.TXT\\X", ERROR_PATH_NOT_FOUND},
        {"Q:\\FILE.TXT", ERROR_INVALID_DRIVE},
        {"1:\\FILE.TXT", ERROR_INVALID_DRIVE},
        {"\xC4:\\FILE.TXT", ERROR_INVALID_DRIVE},
        {":\\FILE.TXT", ERROR_PATH_NOT_FOUND},
        {"C:\\" + std::string(300, 'A'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Find(c.path), c.status) << c.path;
    }
}

// At the drive's root ".." stays where it is. C:\..\..\secret therefore reads drives/C/secret; one
// real step up would give "outside the drives" and two "in the host root".
TEST_F(HostPaths, DotDotNeverLeavesTheDrive) {
    const char* paths[] = {"C:\\..\\secret", "C:\\..\\..\\secret", "C:\\SYSTEM\\..\\..\\secret",
                           "..\\..\\secret", "C:/../../secret"};
    for (const char* path : paths) {
        EXPECT_EQ(ReadThrough(path), "root of C") << path;
    }
    // The ".." is dropped, so D is looked up as a directory inside C, where there is none, though
    // the file does exist on drive D.
    EXPECT_EQ(Find("C:\\..\\D\\ZEDUDA\\NETLIB\\XJGMDL10.DLL"), ERROR_PATH_NOT_FOUND);
}

TEST_F(HostPaths, LinksInsideADriveAreRefused) {
    root.Symlink(root.Dir() + "/drives/D/ZEDUDA", "drives/C/LINKDIR");
    root.Symlink(root.Dir() + "/secret", "drives/C/LINK.TXT");
    // The target is a plain file in the same directory: a link is refused for being one, wherever
    // it leads.
    root.Symlink("FILE.TXT", "drives/C/SYSTEM/SAME.TXT");
    EXPECT_EQ(Find("C:\\LINKDIR\\NETLIB\\XJGMDL10.DLL"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Find("C:\\LINK.TXT"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadThrough("C:\\LINK.TXT"), "error 5");
    EXPECT_EQ(ReadThrough("C:\\SYSTEM\\SAME.TXT"), "error 5");
}

TEST_F(HostPaths, ADriveMayItselfBeALinkAndItsLetterHaveEitherCase) {
    // A second root serves as a plain directory outside the first, which the drive link points to.
    HostRoot elsewhere;
    elsewhere.Write("E.TXT", "on E");
    root.Symlink(elsewhere.Dir(), "drives/e");
    EXPECT_EQ(ReadThrough("E:\\E.TXT"), "on E");
    EXPECT_EQ(ReadThrough("e:\\e.txt"), "on E");
}

TEST_F(HostPaths, AnExactNameWinsOverOnesThatDifferInCase) {
    root.Write("drives/C/abc.txt", "lower");
    root.Write("drives/C/ABC.TXT", "upper");
    EXPECT_EQ(ReadThrough("C:\\abc.txt"), "lower");
    EXPECT_EQ(ReadThrough("C:\\ABC.TXT"), "upper");
    EXPECT_EQ(ReadThrough("C:\\Abc.Txt"), "upper"); // the smallest name, whatever the order
}

TEST(HostWithoutDrives, EveryPathIsAnInvalidDrive) {
    HostRoot root;
    InRoot inRoot(root);
    EXPECT_EQ(Find("C:\\CONFIG.SYS"), ERROR_INVALID_DRIVE);
    EXPECT_EQ(Find("CONFIG.SYS"), ERROR_INVALID_DRIVE);
}

// Drives count from A = 1, so D is 4 and Z is 26. A value that is not exactly one letter, or a key
// in another section, falls back to C, 3.
TEST(BootDrive, ComesFromHostIniOrIsC) {
    const struct {
        const char* ini; // nullptr: no host.ini
        std::uint32_t number;
    } cases[] = {
        {nullptr, 3},
        {"[Host]\nBootDrive=D\n", 4},
        {"[Host]\r\nBootDrive = a\r\n", 1},
        {"[Host]\nBootDrive=Z\n", 26},
        {"[Host]\nBootDrive=1\n", 3},
        {"[Host]\nBootDrive=DE\n", 3},
        {"[Other]\nBootDrive=D\n", 3},
        {"[Host]\nBootDrive=\n", 3},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so that no host.ini is left over for the next.
        HostRoot root;
        if (c.ini != nullptr) {
            root.Write("host.ini", c.ini);
        }
        InRoot inRoot(root);
        std::uint32_t number = 0;
        EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &number, sizeof number), 0u);
        EXPECT_EQ(number, c.number) << (c.ini ? c.ini : "no host.ini");
    }
    std::uint32_t number = 0;
    EXPECT_EQ(DosQuerySysInfo(1, 1, &number, sizeof number), ERROR_INVALID_PARAMETER);
}

// A host.ini that is there but cannot be read names no drive: the query fails and leaves the
// buffer alone, and host paths without a drive resolve nowhere.
TEST(BootDrive, AHostIniThatCannotBeReadGivesNoDrive) {
    HostRoot root;
    root.MakeDir("host.ini"); // there, and not a file that can be read
    root.Write("drives/C/CONFIG.SYS", "x");
    InRoot inRoot(root);
    // A pattern that is no drive number, so that any write to the buffer shows.
    std::uint32_t number = 0x55555555;
    EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &number, sizeof number),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(number, 0x55555555u);
    // Without a drive the path needs the boot drive and fails with the same status as the query;
    // the next path names its drive and does not depend on host.ini.
    EXPECT_EQ(Find("CONFIG.SYS"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Find("C:\\CONFIG.SYS"), NO_ERROR);
}

// What the host learns of a file crosses from the host to its callers whole, in every build:
// a size beyond 32 bits and a time beyond 2038 (32-bit builds included).
TEST(FileState, LargeSizesAndLateTimesArriveWhole) {
    HostRoot root;
    root.Write("drives/C/BIG.DAT", "");
    const std::string path = root.Dir() + "/drives/C/BIG.DAT";
    // Cut to 32 bits, 5 GiB would arrive as 1 GiB, and the time below, past 2147483647, would turn
    // negative.
    constexpr std::uint64_t kSize = 5ull << 30;
    constexpr std::int64_t kWhen = 2240000000; // 2040-12-25
    // Done before the times are set, since changing the size also updates the modification time. A
    // file system that cannot hold such a file skips the test rather than failing it.
    if (::truncate(path.c_str(), static_cast<off_t>(kSize)) != 0) {
        GTEST_SKIP() << "the file system here holds no file of 5 GiB";
    }
    const timespec when[2] = {{static_cast<time_t>(kWhen), 5}, {static_cast<time_t>(kWhen), 5}};
    if (::utimensat(AT_FDCWD, path.c_str(), when, 0) != 0) {
        GTEST_SKIP() << "the file system here keeps no time beyond 2038";
    }
    InRoot inRoot(root);
    sim::HostPath resolved;
    ASSERT_EQ(sim::ResolvePath("C:\\BIG.DAT", resolved), NO_ERROR);
    EXPECT_TRUE(resolved.exists);
    EXPECT_EQ(resolved.st.size, kSize);
    EXPECT_EQ(resolved.st.modified.seconds, kWhen);
    EXPECT_EQ(resolved.st.modified.nanoseconds, 5);
    EXPECT_EQ(resolved.name, "BIG.DAT");
}

} // namespace
