// SPDX-License-Identifier: MIT
// The driver's order of work, as the host sees it.
#include "driver/driver.h"
#include "support/expected_calls.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

// Runs the whole driver in process against the recording host and checks what it asks of the host,
// in which order. SetUp gives the host an installed product and a CONFIG.SYS with a help path, and
// each test then takes away or breaks one thing. The expected path is the boot drive query, the
// class calls, then the load and store of CONFIG.SYS. Only that last part decides the exit status.
class DriverCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetHost();
        Host().InstallProduct();
        Host().fileContent = "SET HELP=C:\\HELP;\r\n\x1A";
    }
    // The index of the first call that begins with prefix.
    std::ptrdiff_t IndexOf(const std::string& prefix) {
        const auto& calls = Host().calls;
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        // The -1 for no match must be ruled out before the result is added to an iterator.
        return it == calls.end() ? -1 : std::distance(calls.begin(), it);
    }
};

TEST_F(DriverCalls, BootDriveNumberBecomesItsLetter) {
    for (std::uint32_t number : {1u, 3u, 26u}) {
        ResetHost();
        Host().bootDrive = number;
        // Number 3 gives 'A' + 3 - 1, which is 'C', and 26 gives 'Z'.
        EXPECT_EQ(QueryBootDrive(), static_cast<unsigned char>('A' + number - 1));
        EXPECT_EQ(Host().calls, (std::vector<std::string>{"DosQuerySysInfo(5, 5, 4)"}));
    }
}

TEST_F(DriverCalls, InstalledComponentDeregistersThenRegistersThenEditsConfig) {
    EXPECT_EQ(RunMaintenance(), 0);
    const auto& calls = Host().calls;
    EXPECT_EQ(calls.front(), "DosQuerySysInfo(5, 5, 4)");
    std::ptrdiff_t classStart = IndexOf("WinReplaceObjectClass");
    ASSERT_GE(classStart, 0);
    std::vector<std::string> classCalls(calls.begin() + classStart,
                                        calls.begin() + classStart + 16);
    std::vector<std::string> expected = kDeregisterCalls;
    expected.insert(expected.end(), kRegisterCalls.begin(), kRegisterCalls.end());
    EXPECT_EQ(classCalls, expected);
    // The first DosError opens the load of CONFIG.SYS. Finding it right behind the 16 class calls
    // shows that nothing comes between the two stages.
    EXPECT_EQ(IndexOf("DosError"), classStart + 16);
    EXPECT_EQ(
        Host().CallsOf("DosOpen").at(0),
        "DosOpen(\"C:\\CONFIG.SYS\", size=0, attr=0x0000, flags=0x0001, mode=0x001A, ea=null)");
    EXPECT_EQ(Host().written, "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
}

TEST_F(DriverCalls, FailingClassCallsDoNotStopTheRun) {
    Host().registryResult = HOST_FALSE;
    EXPECT_EQ(RunMaintenance(), 0);
    EXPECT_EQ(Host().CallsOf("Win").size(), 16u + 3u); // and three anchor block queries
    EXPECT_EQ(Host().CallsOf("DosWrite").size(), 1u);
}

TEST_F(DriverCalls, NotInstalledMakesNoClassCallAndLeavesConfigAlone) {
    Host().profile["ZOR_XJ/COMPONENTS"] = "[BASE]";
    EXPECT_EQ(RunMaintenance(), 0);
    EXPECT_TRUE(Host().CallsOf("WinRegisterObjectClass").empty());
    EXPECT_TRUE(Host().CallsOf("WinReplaceObjectClass").empty());
    EXPECT_TRUE(Host().CallsOf("DosOpen").empty());
}

TEST_F(DriverCalls, NoProductDriveGivesAHelpDirectoryWithoutDrive) {
    Host().profile.erase("ZOR_XJ/PATH");
    // The library is listed without a drive, to match the empty product drive. The component still
    // counts as installed, and the help directory is written as \ZEDUDA\NETPROG.
    Host().files = {"C:\\ZORLVL.INI", "ZEDUDA\\NETLIB\\XJGMDL10.DLL"};
    EXPECT_EQ(RunMaintenance(), 0);
    EXPECT_EQ(Host().written, "SET HELP=C:\\HELP;\\ZEDUDA\\NETPROG;\r\n\x1A");
}

TEST_F(DriverCalls, ExitStatusIsThatOfTheHelpPathUpdate) {
    Host().fileExists = false;
    EXPECT_EQ(RunMaintenance(), 30);
    EXPECT_EQ(Host().CallsOf("DosOpen").size(), 1u); // nothing is stored

    // Brings the file back and empties the call log, so that the load succeeds and the failing
    // open is the store's: 29 stands for that, 30 for the failed load above.
    SetUp();
    Host().storeOpenRc = ERROR_SHARING_VIOLATION;
    EXPECT_EQ(RunMaintenance(), 29);
}

} // namespace
