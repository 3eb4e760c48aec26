// SPDX-License-Identifier: MIT
// When the program acts and when it leaves everything as it found it, end to end.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

struct InstallCase {
    const char* name;
    const char* profile; // nullptr: no level profile
    bool module;
    bool acts;
};

std::string Profile(const std::string& release, const std::string& path,
                    const std::string& components) {
    std::string text = "[ZOR_XJ]\r\n";
    if (!release.empty()) {
        text += "RELEASE=" + release + "\r\n";
    }
    if (!path.empty()) {
        text += "PATH=" + path + "\r\n";
    }
    return text + "COMPONENTS=" + components + "\r\n";
}

const std::string kConfig = "SET HELP=C:\\HELP;\r\n\x1A";

class Installation : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Installation, ActsOnlyWhenInstalled) {
    const InstallCase& s = GetParam();
    HostRoot root;
    if (s.profile != nullptr) {
        root.Write("drives/C/ZORLVL.INI", s.profile);
    }
    if (s.module) {
        root.Write(kModulePath, "module");
    }
    root.Write(kConfigPath, kConfig);
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Exists("classes.ini"), s.acts);
    EXPECT_EQ(root.Read(kConfigPath) != kConfig, s.acts);
    EXPECT_EQ(root.List("drives/C"), s.profile ? "CONFIG.SYS ZORLVL.INI" : "CONFIG.SYS");
}

const std::string kRelease0 = Profile("0", "D:\\ZEDUDA", "[GUI]");
const std::string kNoRelease = Profile("", "D:\\ZEDUDA", "[GUI]");
const std::string kRelease9999 = Profile("9999", "D:\\ZEDUDA", "[GUI]");
const std::string kRelease75535 = Profile("75535", "D:\\ZEDUDA", "[GUI]");
const std::string kLowerTag = Profile("3", "D:\\ZEDUDA", "[base][gui]");
const std::string kReleaseMinus1 = Profile("-1", "D:\\ZEDUDA", "[GUI]");
const std::string kRelease65541 = Profile("65541", "D:\\ZEDUDA", "[GUI]");
const std::string kLowerDrive = Profile("3", "d:\\zeduda", "[BASE][GUI]");
const std::string kLongComponents = Profile("3", "D:\\ZEDUDA", std::string(450, 'x') + "[GUI]");
const std::string kNoComponents = "[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\ZEDUDA\r\n";
const std::string kOtherApp = "[ZOR_XX]\r\nRELEASE=3\r\nPATH=D:\\\r\nCOMPONENTS=[GUI]\r\n";

INSTANTIATE_TEST_SUITE_P(
    Profiles, Installation,
    ::testing::Values(InstallCase{"installed", kLevelProfile, true, true},
                      InstallCase{"no_profile", nullptr, true, false},
                      InstallCase{"release_0", kRelease0.c_str(), true, false},
                      InstallCase{"release_absent", kNoRelease.c_str(), true, false},
                      InstallCase{"release_9999", kRelease9999.c_str(), true, false},
                      InstallCase{"release_65536_plus_9999", kRelease75535.c_str(), true, false},
                      InstallCase{"lowercase_tag", kLowerTag.c_str(), true, false},
                      InstallCase{"no_components", kNoComponents.c_str(), true, false},
                      InstallCase{"other_application", kOtherApp.c_str(), true, false},
                      InstallCase{"no_module", kLevelProfile, false, false},
                      InstallCase{"release_minus_1", kReleaseMinus1.c_str(), true, true},
                      InstallCase{"release_65536_plus_5", kRelease65541.c_str(), true, true},
                      InstallCase{"lowercase_drive_letter", kLowerDrive.c_str(), true, true},
                      InstallCase{"tag_late_in_long_list", kLongComponents.c_str(), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Installation, NoProductDriveFindsTheModuleOnTheBootDrive) {
    HostRoot root;
    root.Write("drives/C/ZORLVL.INI", Profile("3", "", "[GUI]"));
    root.Write("drives/C/ZEDUDA/NETLIB/XJGMDL10.DLL", "module");
    root.Write(kConfigPath, kConfig);
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;\\ZEDUDA\\NETPROG;\r\n\x1A");
}

TEST(Installation, HostWithoutDrivesChangesNothing) {
    HostRoot root;
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.List("."), "");
}

// A host.ini that is there but cannot be read names no boot drive: the run touches no drive,
// not even C, whose files could be another host's.
TEST(Installation, AHostIniThatCannotBeReadMakesNoDriveTheBootDrive) {
    const struct {
        const char* name;
        void (*spoil)(const HostRoot&);
    } cases[] = {
        {"a directory", [](const HostRoot& r) { r.MakeDir("host.ini"); }},
        {"a FIFO",
         [](const HostRoot& r) { ASSERT_EQ(::mkfifo((r.Dir() + "/host.ini").c_str(), 0644), 0); }},
        {"a link", [](const HostRoot& r) { r.Symlink("drives/D/ZORLVL.INI", "host.ini"); }},
    };
    for (const auto& c : cases) {
        HostRoot root;
        for (const char* drive : {"C", "D"}) {
            root.Write(std::string("drives/") + drive + "/ZORLVL.INI", kLevelProfile);
            root.Write(std::string("drives/") + drive + "/CONFIG.SYS", kConfig);
        }
        root.Write(kModulePath, "module");
        c.spoil(root);
        EXPECT_EQ(root.RunProgram(), 0) << c.name;
        EXPECT_EQ(root.Read("drives/C/CONFIG.SYS"), kConfig) << c.name;
        EXPECT_EQ(root.Read("drives/D/CONFIG.SYS"), kConfig) << c.name;
        EXPECT_FALSE(root.Exists("classes.ini")) << c.name;
    }
}

TEST(Installation, ModuleThatIsADirectoryOrALinkDoesNotCount) {
    for (bool asLink : {false, true}) {
        HostRoot root;
        root.Write("drives/C/ZORLVL.INI", kLevelProfile);
        if (asLink) {
            root.Write("drives/D/real.dll", "module");
            root.Symlink(root.Dir() + "/drives/D/real.dll", kModulePath);
        } else {
            root.MakeDir(kModulePath);
        }
        root.Write(kConfigPath, kConfig);
        EXPECT_EQ(root.RunProgram(), 0);
        EXPECT_FALSE(root.Exists("classes.ini")) << asLink;
        EXPECT_EQ(root.Read(kConfigPath), kConfig) << asLink;
    }
}

} // namespace
