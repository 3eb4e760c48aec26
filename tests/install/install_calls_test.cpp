// SPDX-License-Identifier: MIT
// The exact host calls of the level profile queries and the installation discovery.
#include "install/install.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kFindProfile =
    "DosFindFirst(\"C:\\ZORLVL.INI\", hdir=0xFFFFFFFF, attr=0x0001, cb=286, count=1, level=1)";
const std::string kFindModule = "DosFindFirst(\"D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL\", "
                                "hdir=0xFFFFFFFF, attr=0x0001, cb=286, count=1, level=1)";

// One open-read-close of the level profile for the key.
std::vector<std::string> ProfileRead(const std::string& query) {
    return {kFindProfile, "WinQueryAnchorBlock(1)", "PrfOpenProfile(0x0055, \"C:\\ZORLVL.INI\")",
            query, "PrfCloseProfile(0x0077)"};
}

class InstallCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetHost();
        Host().InstallProduct();
    }
    char spec[3] = {'X', ':', '\0'};
    std::int32_t gui = 7;
};

TEST_F(InstallCalls, InstalledComponentReadsEachKeyInItsOwnOpenAndTestsTheModule) {
    QueryInstallation('C', spec, &gui);

    std::vector<std::string> expected;
    for (const auto& query :
         {"PrfQueryProfileInt(0x0077, \"ZOR_XJ\", \"RELEASE\", 9999)",
          "PrfQueryProfileString(0x0077, \"ZOR_XJ\", \"PATH\", null, 520)",
          "PrfQueryProfileString(0x0077, \"ZOR_XJ\", \"COMPONENTS\", null, 520)"}) {
        auto read = ProfileRead(query);
        expected.insert(expected.end(), read.begin(), read.end());
    }
    expected.push_back(kFindModule);
    EXPECT_EQ(Host().calls, expected);
    EXPECT_STREQ(spec, "D:");
    EXPECT_EQ(gui, 1);
}

TEST_F(InstallCalls, NoProfileMakesNoProfileCallAndTestsNoModule) {
    Host().files = {"D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL"};
    QueryInstallation('C', spec, &gui);
    EXPECT_EQ(Host().calls, (std::vector<std::string>{kFindProfile, kFindProfile}));
    EXPECT_EQ(spec[0], '\0');
    EXPECT_EQ(gui, 0);
}

TEST_F(InstallCalls, ReleaseZeroReadsNoComponentsAndTestsNoFile) {
    Host().profile["ZOR_XJ/RELEASE"] = "0";
    QueryInstallation('C', spec, &gui);
    EXPECT_TRUE(Host().CallsOf("PrfQueryProfileString(0x0077, \"ZOR_XJ\", \"COMPONENTS\"").empty());
    EXPECT_EQ(Host().CallsOf("DosFindFirst").size(), 2u);
    EXPECT_STREQ(spec, "D:");
    EXPECT_EQ(gui, 0);
}

TEST_F(InstallCalls, ModuleMissingStillGivesTheProductDrive) {
    Host().files.erase("D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL");
    QueryInstallation('C', spec, &gui);
    EXPECT_EQ(Host().calls.back(), kFindModule);
    EXPECT_STREQ(spec, "D:");
    EXPECT_EQ(gui, 0);
}

TEST_F(InstallCalls, TagIsCaseSensitiveAndCountsAnywhereInALongList) {
    Host().profile["ZOR_XJ/COMPONENTS"] = "[base][gui][doc]";
    QueryInstallation('C', spec, &gui);
    EXPECT_EQ(gui, 0);
    EXPECT_TRUE(Host().CallsOf(kFindModule).empty());

    ResetHost();
    SetUp();
    // The tag behind the 299th character, where a 300-byte buffer would have cut it off.
    Host().profile["ZOR_XJ/COMPONENTS"] = std::string(400, 'B') + "[GUI]";
    QueryInstallation('C', spec, &gui);
    EXPECT_EQ(gui, 1);
}

TEST_F(InstallCalls, NoProductDriveLooksForTheModuleOnTheCurrentDrive) {
    Host().profile.erase("ZOR_XJ/PATH");
    Host().files = {"C:\\ZORLVL.INI", "ZEDUDA\\NETLIB\\XJGMDL10.DLL"};
    QueryInstallation('C', spec, &gui);
    EXPECT_EQ(Host().calls.back(), "DosFindFirst(\"ZEDUDA\\NETLIB\\XJGMDL10.DLL\", "
                                   "hdir=0xFFFFFFFF, attr=0x0001, cb=286, count=1, level=1)");
    EXPECT_STREQ(spec, "");
    EXPECT_EQ(gui, 1);
}

TEST_F(InstallCalls, LowercaseDriveLetterIsTakenUnchanged) {
    Host().profile["ZOR_XJ/PATH"] = "d:\\zeduda";
    Host().files.insert("d:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL");
    QueryInstallation('C', spec, &gui);
    EXPECT_STREQ(spec, "d:");
    EXPECT_EQ(gui, 1);
}

struct IntCase {
    const char* stored; // nullptr: key absent
    std::uint16_t expected;
};

TEST(QueryLevelIntCalls, AbsenceMarkerAndLow16Bits) {
    const IntCase cases[] = {{"3", 3},     {nullptr, 0},  {"9999", 0}, {"75535", 0},
                             {"65541", 5}, {"-1", 65535}, {"0", 0},    {"65536", 0}};
    for (const auto& c : cases) {
        ResetHost();
        Host().files = {"C:\\ZORLVL.INI"};
        if (c.stored != nullptr) {
            Host().profile["ZOR_XJ/RELEASE"] = c.stored;
        }
        std::uint16_t value = 1234;
        EXPECT_EQ(QueryLevelInt("ZOR_XJ", "RELEASE", &value, 'C'), 0);
        EXPECT_EQ(value, c.expected) << (c.stored ? c.stored : "absent");
    }
}

TEST(QueryLevelIntCalls, MissingProfileGivesZeroWithoutOpening) {
    ResetHost();
    std::uint16_t value = 1234;
    QueryLevelInt("ZOR_XJ", "RELEASE", &value, 'E');
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Host().calls, (std::vector<std::string>{
                                "DosFindFirst(\"E:\\ZORLVL.INI\", hdir=0xFFFFFFFF, attr=0x0001, "
                                "cb=286, count=1, level=1)"}));
}

TEST(QueryLevelStringCalls, PathGivesOnlyItsFirstByte) {
    ResetHost();
    Host().files = {"C:\\ZORLVL.INI"};
    Host().profile = {{"ZOR_XJ/PATH", "D:\\ZEDUDA"}, {"ZOR_XJ/path", "E:\\LOWER"}};
    char destination[LEVEL_VALUE_SIZE] = "abcdefg";
    QueryLevelString("ZOR_XJ", "PATH", destination, 'C');
    EXPECT_STREQ(destination, "Dbcdefg");
    // Only the exact key "PATH" is cut; any other key is copied whole.
    QueryLevelString("ZOR_XJ", "path", destination, 'C');
    EXPECT_STREQ(destination, "E:\\LOWER");
}

TEST(QueryLevelStringCalls, MissingKeyOrProfileLeavesTheDestination) {
    ResetHost();
    Host().files = {"C:\\ZORLVL.INI"};
    char destination[8] = "keep";
    QueryLevelString("ZOR_XJ", "COMPONENTS", destination, 'C');
    EXPECT_STREQ(destination, "keep");
    EXPECT_EQ(Host().CallsOf("PrfCloseProfile").size(), 1u);
    Host().files.clear();
    QueryLevelString("ZOR_XJ", "COMPONENTS", destination, 'C');
    EXPECT_STREQ(destination, "keep");
    EXPECT_EQ(Host().CallsOf("PrfOpenProfile").size(), 1u);
}

TEST(QueryLevelStringCalls, NullProfileHandleIsPassedOnAndClosed) {
    ResetHost();
    Host().files = {"C:\\ZORLVL.INI"};
    Host().profileHandle = 0;
    char destination[8] = "keep";
    QueryLevelString("ZOR_XJ", "COMPONENTS", destination, 'C');
    EXPECT_EQ(Host().CallsOf("PrfQueryProfileString").at(0),
              "PrfQueryProfileString(0x0000, \"ZOR_XJ\", \"COMPONENTS\", null, 520)");
    EXPECT_EQ(Host().calls.back(), "PrfCloseProfile(0x0000)");
}

} // namespace
