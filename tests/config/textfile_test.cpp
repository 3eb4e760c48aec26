// SPDX-License-Identifier: MIT
// Load and store of a file on the simulated host, in process.
#include "config/config.h"
#include "host/host.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads and stores files below a host root and compares the bytes on disk with the text in memory.
// A test lays out files through root, calls LoadTextFile or StoreTextFile with a drive path such
// as C:\CONFIG.SYS, and reads the result back through root. The loaded text belongs to the
// fixture, which frees it at the end, so a test that loads repeatedly must free the earlier text
// itself.
class TextFile : public ::testing::Test {
  protected:
    HostRoot root;
    // Must stay below root: members are built in the order of their declaration, and this one is
    // built from root.
    InRoot inRoot{root};
    char* text = nullptr;
    void TearDown() override {
        std::free(text);
    }
};

TEST_F(TextFile, LoadThenStoreKeepsTheBytesAndAddsTheMarker) {
    root.Write(kConfigPath, "REM A\r\nREM B\r\n");
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &text), 0u);
    EXPECT_STREQ(text, "REM A\r\nREM B\r\n\x1A");
    // The lower-case path reaches the same file as the upper-case one used for the load.
    ASSERT_EQ(StoreTextFile("c:\\config.sys", &text), 0u);
    EXPECT_EQ(root.Read(kConfigPath), "REM A\r\nREM B\r\n\x1A");
}

// Each layout is answered from the end back; the CR LF goes in only where the text has no
// other line end than the one that ends its last line.
TEST_F(TextFile, LoadCompletesTheLastLineOnlyInItsThreeLayouts) {
    // In "X\n" the only line end is the one that closes the last line, so CR LF is added before
    // the marker. "X\nY" has an earlier line end and gets just the marker. In "X\x1A\x1A" only the
    // last 0x1A counts as the marker, so the CR LF goes between the two.
    const struct {
        std::string file;
        std::string text;
    } cases[] = {
        {"", "\r\n\x1A"},
        {"X", "X\r\n\x1A"},
        {"X\n", "X\n\r\n\x1A"},
        {"X\r", "X\r\r\n\x1A"},
        {"X\nY\n\x1A", "X\nY\n\r\n\x1A"},
        {"X\n\x1AY", "X\n\r\n\x1AY"},
        {"X\nY", "X\nY\x1A"},
        {"X\rY", "X\rY\x1A"},
        {"X\r\nY\n", "X\r\nY\n\x1A"},
        {"X\nY\r", "X\nY\r\x1A"},
        {"X\n\x1AY\n", "X\n\x1AY\n"},
        {"X\x1A\x1A", "X\x1A\r\n\x1A"},
    };
    for (const auto& c : cases) {
        root.Write(kConfigPath, c.file);
        std::free(text);
        text = nullptr;
        ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &text), 0u);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST_F(TextFile, StoreOverALongerFileLeavesExactlyTheText) {
    // The old content is far longer than the four new bytes; a store that did not cut the file
    // would leave x's behind them.
    root.Write(kConfigPath, std::string(10000, 'x'));
    char stored[] = "X\r\n\x1A";
    char* storedText = stored;
    ASSERT_EQ(StoreTextFile("C:\\CONFIG.SYS", &storedText), 0u);
    EXPECT_EQ(root.Read(kConfigPath), "X\r\n\x1A");
}

TEST_F(TextFile, StoreCreatesAMissingFileAndKeepsTheModeOfAnExistingOne) {
    root.MakeDir("drives/C");
    char stored[] = "NEW\x1A";
    char* storedText = stored;
    ASSERT_EQ(StoreTextFile("C:\\NEW.SYS", &storedText), 0u);
    EXPECT_EQ(root.Read("drives/C/NEW.SYS"), "NEW\x1A");
    // Set between the two stores, so the second one meets an existing file whose mode it has to
    // keep.
    root.SetMode("drives/C/NEW.SYS", 0640);
    ASSERT_EQ(StoreTextFile("C:\\NEW.SYS", &storedText), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((root.Dir() + "/drives/C/NEW.SYS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TextFile, LoadFailuresGiveTheOpensCode) {
    root.Write("drives/C/RO.SYS", "X");
    // A file without write permission is refused even to a load, although the load only reads.
    root.SetMode("drives/C/RO.SYS", 0444);
    root.MakeDir("drives/C/DIR.SYS");
    const struct {
        const char* path;
        std::uint32_t status;
    } cases[] = {
        {"C:\\CONFIG.SYS", ERROR_FILE_NOT_FOUND}, {"C:\\NODIR\\CONFIG.SYS", ERROR_PATH_NOT_FOUND},
        {"C:\\RO.SYS", ERROR_ACCESS_DENIED},      {"C:\\DIR.SYS", ERROR_ACCESS_DENIED},
        {"Q:\\CONFIG.SYS", ERROR_INVALID_DRIVE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadTextFile(c.path, &text), c.status) << c.path;
        EXPECT_EQ(text, nullptr) << c.path;
    }
}

TEST_F(TextFile, FileHeldByAnotherIsRefusedToLoadAndToStore) {
    root.Write(kConfigPath, "X\r\n");
    int held = ::open((root.Dir() + "/" + kConfigPath).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // The lock belongs to this descriptor's own open, so the opens made by the load and the store
    // conflict with it although they run in the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(LoadTextFile("C:\\CONFIG.SYS", &text), ERROR_SHARING_VIOLATION);
    char stored[] = "Y\x1A";
    char* storedText = stored;
    EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &storedText), ERROR_SHARING_VIOLATION);
    ::close(held);
    EXPECT_EQ(root.Read(kConfigPath), "X\r\n");
}

} // namespace
