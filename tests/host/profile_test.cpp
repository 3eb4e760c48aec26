// SPDX-License-Identifier: MIT
// Profiles on the simulated host.
#include "host/host.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Profiles : public ::testing::Test {
  protected:
    // Replaces TEST.INI at each call. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value; after a failed open the caller goes on with handle 0.
    std::uint32_t Open(const std::string& text) {
        root.Write("drives/C/TEST.INI", text);
        std::uint32_t handle = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), "C:\\TEST.INI");
        EXPECT_NE(handle, 0u);
        return handle;
    }
    HostRoot root;
    InRoot inRoot{root};
};

// Reading stops at the first character that is no digit, so 0x10 gives 0. The sum wraps and is
// then taken as signed: 4294967295 becomes -1. A key without digits gives 0, not the default 9999.
TEST_F(Profiles, IntegersAreDecimalModuloTwoToTheThirtyTwo) {
    const struct {
        const char* value;
        std::int32_t expected;
    } cases[] = {
        {"3", 3},
        {"-1", -1},
        {"+7", 7},
        {"65541", 65541},
        {"4294967296", 0},
        {"4294967295", -1},
        {"2147483648", INT32_MIN},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  42  ", 42},
        {"-", 0},
        {"0x10", 0},
    };
    for (const auto& c : cases) {
        std::uint32_t handle = Open(std::string("[A]\nK=") + c.value + "\n");
        EXPECT_EQ(PrfQueryProfileInt(handle, "A", "K", 9999), c.expected) << c.value;
        EXPECT_EQ(PrfCloseProfile(handle), HOST_TRUE);
    }
}

// Section and key names match by exact case, and PATH under [Other] does not count for ZOR_XJ.
TEST_F(Profiles, MissingKeysGiveTheDefault) {
    std::uint32_t handle = Open("; comment\r\n[ZOR_XJ]\r\nRELEASE=3\r\n[Other]\r\nPATH=D:\r\n");
    EXPECT_EQ(PrfQueryProfileInt(handle, "ZOR_XJ", "RELEASE", 9999), 3);
    EXPECT_EQ(PrfQueryProfileInt(handle, "ZOR_XJ", "release", 9999), 9999);
    EXPECT_EQ(PrfQueryProfileInt(handle, "zor_xj", "RELEASE", 9999), 9999);
    EXPECT_EQ(PrfQueryProfileInt(handle, "ZOR_XJ", "PATH", 9999), 9999);
    EXPECT_EQ(PrfQueryProfileInt(0, "ZOR_XJ", "RELEASE", 9999), 9999);
    char buffer[8] = "keep";
    // With a null default nothing is copied and the buffer keeps its text. With "dflt" the result
    // is 5: four characters and the terminator.
    EXPECT_EQ(PrfQueryProfileString(handle, "ZOR_XJ", "PATH", nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(PrfQueryProfileString(handle, "ZOR_XJ", "PATH", "dflt", buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "dflt");
    PrfCloseProfile(handle);
    EXPECT_EQ(PrfCloseProfile(handle), HOST_FALSE);
}

// The value has 11 characters, 12 with the terminator, and its leading bracket does not make it a
// section header.
TEST_F(Profiles, StringsAreTrimmedCutToTheBufferAndTheFirstKeyWins) {
    std::uint32_t handle =
        Open("[ZOR_XJ]\n  COMPONENTS = [BASE][GUI] \t\nCOMPONENTS=[LATER]\n\n[ ZOR_XJ ]\nX=1\n");
    char buffer[520];
    EXPECT_EQ(PrfQueryProfileString(handle, "ZOR_XJ", "COMPONENTS", nullptr, buffer, 520), 12u);
    EXPECT_STREQ(buffer, "[BASE][GUI]");
    char small[6];
    // Five characters and the terminator fit; the result is the 6 bytes stored, not the 12 the
    // whole value needs.
    EXPECT_EQ(PrfQueryProfileString(handle, "ZOR_XJ", "COMPONENTS", nullptr, small, 6), 6u);
    EXPECT_STREQ(small, "[BASE");
    // The second [ ZOR_XJ ], its name trimmed, still belongs to the same section.
    EXPECT_EQ(PrfQueryProfileInt(handle, "ZOR_XJ", "X", 9999), 1);
    PrfCloseProfile(handle);
}

TEST_F(Profiles, AProfileThatCannotBeReadGivesTheNullHandle) {
    root.MakeDir("drives/C/DIR.INI");
    root.Symlink(root.Dir() + "/secret.ini", "drives/C/LINK.INI");
    // A readable profile as the link's target, so that a null handle can only come from refusing
    // the link.
    root.Write("secret.ini", "[A]\nK=1\n");
    for (const char* path : {"C:\\NONE.INI", "C:\\DIR.INI", "C:\\LINK.INI", "Q:\\A.INI"}) {
        EXPECT_EQ(PrfOpenProfile(1, path), 0u) << path;
    }
}

} // namespace
