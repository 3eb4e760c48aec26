// SPDX-License-Identifier: MIT
// The class registry of the simulated host: classes.ini.
#include "host/host.h"
#include "host/sim.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

class Registry : public ::testing::Test {
  protected:
    // What the registry holds once this run's changes are written.
    std::optional<std::string> File() const {
        sim::EndRegistrySession();
        return root.Read("classes.ini");
    }
    void TearDown() override {
        sim::EndRegistrySession();
    }
    HostRoot root;
    InRoot inRoot{root};
};

TEST_F(Registry, FirstRegistrationCreatesTheFile) {
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 1), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(File(), "[Classes]\nXJDisk=xjdesk\nXJPrinter=xjdesk\n"
                      "[Replacements]\nDTDisk=XJDisk\n");
    EXPECT_EQ(root.List("."), "classes.ini");
}

TEST_F(Registry, ARunsChangesAreWrittenTogetherWhenItTurnsToSomethingElse) {
    root.Write("classes.ini", "[Classes]\nXJDisk=xjdesk\n");
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJDisk=xjdesk\n");
    DosError(FERR_DISABLEHARDERR);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJPrinter=xjdesk\n");
    EXPECT_EQ(root.List("."), "classes.ini");
}

TEST_F(Registry, EveryOtherHostCallWritesTheChangesFirst) {
    root.Write("drives/C/F.INI", "[A]\nK=1\n");
    std::uint32_t u = 0;
    char buffer[FIND_ENTRY_SIZE];
    const struct {
        const char* name;
        void (*call)(std::uint32_t&, char*);
    } calls[] = {
        {"DosQuerySysInfo", [](std::uint32_t& v, char*) { DosQuerySysInfo(5, 5, &v, 4); }},
        {"DosFindFirst",
         [](std::uint32_t& v, char* b) {
             std::uint32_t count = 1;
             v = HDIR_CREATE;
             DosFindFirst("C:\\F.INI", &v, 0, b, FIND_ENTRY_SIZE, &count, FIL_STANDARD);
         }},
        {"DosError", [](std::uint32_t&, char*) { DosError(FERR_ENABLEHARDERR); }},
        {"DosOpen",
         [](std::uint32_t& v, char*) {
             std::uint32_t action = 0;
             DosOpen("C:\\NONE", &v, &action, 0, 0, 1, 0x1A, nullptr);
         }},
        {"DosQueryFileInfo", [](std::uint32_t&, char* b) { DosQueryFileInfo(99, 1, b, 24); }},
        {"DosRead", [](std::uint32_t& v, char* b) { DosRead(99, b, 1, &v); }},
        {"DosWrite", [](std::uint32_t& v, char* b) { DosWrite(99, b, 1, &v); }},
        {"DosClose", [](std::uint32_t&, char*) { DosClose(99); }},
        {"WinQueryAnchorBlock", [](std::uint32_t&, char*) { WinQueryAnchorBlock(HWND_DESKTOP); }},
        {"PrfOpenProfile", [](std::uint32_t& v, char*) { v = PrfOpenProfile(1, "C:\\F.INI"); }},
        {"PrfQueryProfileInt", [](std::uint32_t&, char*) { PrfQueryProfileInt(7, "A", "K", 0); }},
        {"PrfQueryProfileString",
         [](std::uint32_t&, char* b) { PrfQueryProfileString(7, "A", "K", "", b, 8); }},
        {"PrfCloseProfile", [](std::uint32_t&, char*) { PrfCloseProfile(7); }},
    };
    for (const auto& c : calls) {
        ::unlink((root.Dir() + "/classes.ini").c_str());
        ASSERT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
        EXPECT_FALSE(root.Exists("classes.ini")) << c.name;
        c.call(u, buffer);
        EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJDisk=xjdesk\n") << c.name;
        if (std::string(c.name) == "PrfOpenProfile") {
            PrfCloseProfile(u);
        }
    }
}

TEST_F(Registry, AChangeWaitsForTheLockAndAppliesToTheFileThatIsThereWhenItGetsIt) {
    root.Write("classes.ini", "[Classes]\nOld=1\n");
    const std::string path = root.Dir() + "/classes.ini";
    int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::uint32_t result = HOST_FALSE;
    std::thread change([&] {
        result = WinRegisterObjectClass("XJDisk", "xjdesk");
        sim::EndRegistrySession();
    });
    // While the change waits on the old file, another program replaces it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    root.Write("classes.new", "[Classes]\nNew=2\n");
    ASSERT_EQ(::rename((root.Dir() + "/classes.new").c_str(), path.c_str()), 0);
    ::close(held);
    change.join();
    EXPECT_EQ(result, HOST_TRUE);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nNew=2\nXJDisk=xjdesk\n");
}

TEST_F(Registry, RemovalsOfWhatIsNotThereFailAndCreateNothing) {
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_FALSE);
    EXPECT_FALSE(File().has_value());
    root.Write("classes.ini", "[Replacements]\nDTDisk=Other\n");
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_FALSE);
    EXPECT_EQ(WinDeregisterObjectClass("DTDisk"), HOST_FALSE); // not a class
    EXPECT_EQ(File(), "[Replacements]\nDTDisk=Other\n");
}

TEST_F(Registry, ChangesKeepEveryOtherLineAndTheFilesLineEnds) {
    root.Write("classes.ini", "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJDisk=former\r\n\r\n"
                              "[Other]\r\nXJDisk=unrelated\r\n[Replacements]\r\nDTDisk=Old\r\n");
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 1), HOST_TRUE);
    EXPECT_EQ(File(), "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJDisk=xjdesk\r\n"
                      "XJPrinter=xjdesk\r\n\r\n[Other]\r\nXJDisk=unrelated\r\n"
                      "[Replacements]\r\nDTDisk=XJDisk\r\n");
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_TRUE);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(File(), "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJPrinter=xjdesk\r\n\r\n"
                      "[Other]\r\nXJDisk=unrelated\r\n[Replacements]\r\n");
}

TEST_F(Registry, NamesThatWouldChangeTheFileAreRefused) {
    const char* names[] = {"", "A=B", "A\nB", " A", "[A]", ";A"};
    for (const char* name : names) {
        EXPECT_EQ(WinRegisterObjectClass(name, "xjdesk"), HOST_FALSE) << name;
    }
    EXPECT_EQ(WinRegisterObjectClass("A", "mod\r\n[Classes]"), HOST_FALSE);
    EXPECT_EQ(WinRegisterObjectClass(nullptr, "xjdesk"), HOST_FALSE);
    EXPECT_FALSE(File().has_value());
}

TEST_F(Registry, AReadOnlyRegistryIsLeftAlone) {
    root.Write("classes.ini", "[Classes]\nXJDisk=old\n");
    root.SetMode("classes.ini", 0444);
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_FALSE);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(File(), "[Classes]\nXJDisk=old\n");
}

} // namespace
