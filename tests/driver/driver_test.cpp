// Whole runs of the built program.
#include "support/host_root.h"

#include <gtest/gtest.h>

namespace {

const char kRegistry[] = "[Classes]\n"
                         "XJDisk=xjdesk\n"
                         "XJPrinter=xjdesk\n"
                         "XJDirectory=xjdesk\n"
                         "XJDataFile=xjdesk\n"
                         "[Replacements]\n"
                         "DTDisk=XJDisk\n"
                         "DTPrinter=XJPrinter\n"
                         "DTFolder=XJDirectory\n"
                         "DTDataFile=XJDataFile\n";

TEST(Run, RegistersTheClassesAndAddsTheHelpDirectoryOnce) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), kRegistry);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), kRegistry);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
    EXPECT_EQ(root.List("."), "classes.ini drives");
}

TEST(Run, ReplacesWhatAnEarlierInstallationRegistered) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=\r\n");
    root.Write("classes.ini", "[Classes]\nXJDisk=olddesk\nDTFont=fonts\n"
                              "[Replacements]\nDTFolder=OtherFolder\n");
    ASSERT_EQ(root.RunProgram(), 0);
    // The folder replacement of another class is not ours to undo: it stays replaced by ours.
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nDTFont=fonts\nXJDisk=xjdesk\n"
                                        "XJPrinter=xjdesk\nXJDirectory=xjdesk\n"
                                        "XJDataFile=xjdesk\n[Replacements]\n"
                                        "DTFolder=XJDirectory\nDTDisk=XJDisk\n"
                                        "DTPrinter=XJPrinter\nDTDataFile=XJDataFile\n");
}

TEST(Run, ARegistryThatCannotBeWrittenStaysAsItWasAndTheRunGoesOn) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=\r\n");
    root.Write("classes.ini", "[Classes]\nXJDisk=olddesk\n");
    root.SetMode("classes.ini", 0444);
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJDisk=olddesk\n");
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
}

TEST(Run, ArgumentsAreIgnored) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    RunOptions options;
    options.args = {"--help", "/?", "-x"};
    EXPECT_EQ(root.RunProgram(options), 0);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
}

TEST(Run, NothingInstalledChangesNothing) {
    HostRoot root;
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    root.Write("drives/C/ZORLVL.INI",
               "[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\\r\nCOMPONENTS=[BASE]\r\n");
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;\r\n");
    EXPECT_EQ(root.List("."), "drives");
}

} // namespace
