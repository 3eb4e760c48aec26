// SPDX-License-Identifier: MIT
// The exact host calls of the load and the store, and their statuses when a call fails.
#include "config/config.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs LoadTextFile and StoreTextFile against a recording host, which logs each host call as a
// string and fails a step when one of its fields is set. The tests compare the exact order of
// calls and how a failing step becomes a status. The host is shared state, so SetUp resets it and
// gives it a three-byte file before a test changes anything. The fixture owns the loaded text
// between calls.
class TextFileCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetHost();
        Host().fileContent = "X\r\n";
    }
    void TearDown() override {
        std::free(text);
    }
    // Frees the text of an earlier load and clears the pointer first. A null pointer after a
    // failed load then proves that no text was handed out, and TearDown can free it either way.
    std::uint32_t Load() {
        std::free(text);
        text = nullptr;
        return LoadTextFile("C:\\CONFIG.SYS", &text);
    }
    char* text = nullptr;
};

TEST_F(TextFileCalls, LoadOpensExistingDenyingOthersAndReadsTheWholeSize) {
    ASSERT_EQ(Load(), 0u);
    EXPECT_EQ(Host().calls,
              (std::vector<std::string>{
                  "DosError(0)",
                  "DosOpen(\"C:\\CONFIG.SYS\", size=0, attr=0x0000, flags=0x0001, mode=0x001A, "
                  "ea=null)",
                  "DosError(1)", "DosQueryFileInfo(0x0042, 1, 24)", "DosRead(0x0042, 3)",
                  "DosClose(0x0042)"}));
    // The host's file has three bytes and three are read; the 0x1A is added by the load itself.
    EXPECT_STREQ(text, "X\r\n\x1A");
}

TEST_F(TextFileCalls, StoreReplacesWithTheTextsLengthAndWritesItOnce) {
    char stored[] = "X\r\n\x1A";
    char* storedText = stored;
    // The size given to the open and the count written are both 4: X, CR, LF and 0x1A, without the
    // NUL. The store takes the address of a pointer, hence storedText.
    ASSERT_EQ(StoreTextFile("C:\\CONFIG.SYS", &storedText), 0u);
    EXPECT_EQ(Host().calls,
              (std::vector<std::string>{
                  "DosError(0)",
                  "DosOpen(\"C:\\CONFIG.SYS\", size=4, attr=0x0000, flags=0x0012, mode=0x001A, "
                  "ea=null)",
                  "DosWrite(0x0042, 4)", "DosClose(0x0042)", "DosError(1)"}));
    EXPECT_EQ(Host().written, "X\r\n\x1A");
}

struct LoadFailure {
    const char* name;
    // Points at the host field that makes one step fail, so a single loop can drive every row. The
    // code put there need not come back: a read that fails with ERROR_GEN_FAILURE is reported as
    // ERROR_READ_FAULT, while the code of the size query passes through.
    std::uint32_t RecordingHost::*step;
    std::uint32_t code;
    std::uint32_t expected;
    bool closes;
};

TEST_F(TextFileCalls, LoadFailuresGiveTheirStatusAndNoText) {
    const LoadFailure cases[] = {
        {"missing file", &RecordingHost::loadOpenRc, ERROR_OPEN_FAILED, ERROR_FILE_NOT_FOUND,
         false},
        {"sharing violation", &RecordingHost::loadOpenRc, ERROR_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION, false},
        {"path not found", &RecordingHost::loadOpenRc, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND,
         false},
        {"size query", &RecordingHost::queryRc, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, true},
        {"read", &RecordingHost::readRc, ERROR_GEN_FAILURE, ERROR_READ_FAULT, true},
        {"close", &RecordingHost::loadCloseRc, ERROR_INVALID_HANDLE, ERROR_FILE_NOT_FOUND, true},
    };
    for (const auto& c : cases) {
        // Called by hand for each row, because the failure set for the previous row and its logged
        // calls would otherwise still be there and spoil the DosClose count.
        SetUp();
        Host().*c.step = c.code;
        EXPECT_EQ(Load(), c.expected) << c.name;
        EXPECT_EQ(text, nullptr) << c.name;
        EXPECT_EQ(Host().CallsOf("DosClose").size(), c.closes ? 1u : 0u) << c.name;
        // Reads as an implication: only the size query row demands that no read took place, and
        // the other rows pass whatever was read.
        EXPECT_TRUE(Host().CallsOf("DosRead").empty() || c.step != &RecordingHost::queryRc)
            << c.name;
    }
}

TEST_F(TextFileCalls, ASizeWhoseRoomWouldOverflowIsRefusedBeforeAnyRead) {
    // The smallest size that overflows: adding TEXT_ROOM gives 2^32, which wraps to 0 in 32 bits.
    Host().reportedSize = UINT32_MAX - TEXT_ROOM + 1;
    EXPECT_EQ(Load(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(Host().CallsOf("DosRead").empty());
    EXPECT_EQ(Host().calls.back(), "DosClose(0x0042)");
}

TEST_F(TextFileCalls, AReadShorterThanTheSizeIsAReadFault) {
    Host().fileContent = "SET HELP=C:\\A\r\n";
    // The file holds 15 bytes but the host reports 20, so the read comes back 5 short.
    Host().reportedSize = static_cast<std::uint32_t>(Host().fileContent.size() + 5);
    EXPECT_EQ(Load(), ERROR_READ_FAULT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Host().calls.back(), "DosClose(0x0042)");
}

TEST_F(TextFileCalls, AFileWithANulByteIsRefused) {
    Host().fileContent = std::string("SET HELP=C:\\A\r\n\0REM\r\n", 22);
    EXPECT_EQ(Load(), ERROR_INVALID_DATA);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Host().calls.back(), "DosClose(0x0042)");
}

struct StoreFailure {
    const char* name;
    std::uint32_t RecordingHost::*step;
    std::uint32_t code;
    std::uint32_t expected;
};

TEST_F(TextFileCalls, StoreFailuresAreReportedAndTheHandleIsClosed) {
    const StoreFailure cases[] = {
        {"open", &RecordingHost::storeOpenRc, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {"write", &RecordingHost::writeRc, ERROR_DISK_FULL, ERROR_WRITE_FAULT},
        {"short write", &RecordingHost::writeShortBy, 1, ERROR_WRITE_FAULT},
        {"close", &RecordingHost::storeCloseRc, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT},
    };
    for (const auto& c : cases) {
        SetUp();
        Host().*c.step = c.code;
        char stored[] = "X\r\n\x1A";
        char* storedText = stored;
        EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &storedText), c.expected) << c.name;
        // Only a failed open leaves no handle to close. The write, short write and close rows each
        // expect exactly one DosClose.
        const bool opened = c.step != &RecordingHost::storeOpenRc;
        EXPECT_EQ(Host().CallsOf("DosClose").size(), opened ? 1u : 0u) << c.name;
        // The store's closing DosError(1) has to come last on the failing paths too, including the
        // one where the open fails.
        EXPECT_EQ(Host().calls.back(), "DosError(1)") << c.name;
    }
}

} // namespace
