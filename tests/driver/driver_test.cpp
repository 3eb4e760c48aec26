// SPDX-License-Identifier: MIT
// Whole runs of the built program.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the built program on a host root and judges it by its exit status and the files it
// leaves: classes.ini for the registered classes and CONFIG.SYS for the help path. Each test makes
// its own root, writes the starting files, runs the program and reads them back. Several tests
// also list directories, which shows files that should not have been made. Running twice matters
// here, because a second run must add nothing.
TEST(Run, RegistersTheClassesAndAddsTheHelpDirectoryOnce) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), kProductRegistry);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), kProductRegistry);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
    EXPECT_EQ(root.List("."), "classes.ini drives");
}

TEST(Run, ReplacesWhatAnEarlierInstallationRegistered) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=\r\n");
    root.Write("classes.ini", "[Classes]\nXJDisk=olddesk\nDTFont=fonts\n"
                              "[Replacements]\nDTFolder=OtherFolder\n");
    // XJDisk stood before DTFont and ends up behind it, because the class is deregistered and then
    // registered anew at the end of the list. DTFont belongs to nobody here and is kept.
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
    // The status is 0 even though no class could be registered, since failures of the registry do
    // not count towards it.
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJDisk=olddesk\n");
    // An empty help path gets a semicolon of its own before the new directory.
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
    // The profile names a release and a drive but lists only [BASE] as a component, which is not
    // enough for the program to act.
    root.Write("drives/C/ZORLVL.INI",
               "[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\\r\nCOMPONENTS=[BASE]\r\n");
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;\r\n");
    // No classes.ini appears, not even an empty one.
    EXPECT_EQ(root.List("."), "drives");
}

// What a file is and when it last changed: a rewrite with the same bytes changes it.
std::string Identity(const HostRoot& root, const std::string& path) {
    struct stat st {};
    if (::stat((root.Dir() + "/" + path).c_str(), &st) != 0) {
        return "missing";
    }
    // The inode number changes when a new file is renamed into place, and the modification time
    // when the file is written where it is. The change time also catches a change of mode or an
    // mtime that was set back.
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

TEST(Run, AnUpToDateHostIsLeftUntouched) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    // This first run does the work; the identities are taken after it, so they describe a host
    // with nothing left to do.
    ASSERT_EQ(root.RunProgram(), 0);
    const std::string config = Identity(root, kConfigPath);
    const std::string registry = Identity(root, "classes.ini");
    // Times are kept to the nanosecond: a rewrite would show even within one tick.
    ::usleep(20000);
    // Under an emulator a trace would show the emulator's calls, not the program's.
    if (Emulated() || std::system("strace -V >/dev/null 2>&1") != 0) {
        // Without a usable strace the second run is judged by the identities and listings alone.
        ASSERT_EQ(root.RunProgram(), 0);
    } else {
        // The log lies beside the root, not in it, so that it cannot show up in the listing of the
        // root below.
        const std::string log = root.Dir() + ".strace";
        pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(root.Dir().c_str()) != 0) {
                ::_exit(126);
            }
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot run traced
            ::execlp("strace", "strace", "-f", "-qq", "-o", log.c_str(), "-e",
                     "trace=%file,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                     XJMAINT_PATH, static_cast<char*>(nullptr));
            ::_exit(126);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // strace passes on the exit status of the program it traced. The child's own 126 for a
        // failed chdir or exec would fail here as well.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::ifstream in(log);
        int traced = 0;
        for (std::string line; std::getline(in, line); ++traced) {
            // Each sign is searched as a plain substring, so "rename" also finds renameat and
            // renameat2, and O_CREAT finds any open that could make a file.
            for (const char* sign : {"O_CREAT", "rename", "fsync", "fdatasync", "unlink"}) {
                EXPECT_EQ(line.find(sign), std::string::npos) << line;
            }
        }
        EXPECT_GT(traced, 10); // the trace saw the run's opens
        ::unlink(log.c_str());
    }
    EXPECT_EQ(Identity(root, kConfigPath), config);
    EXPECT_EQ(Identity(root, "classes.ini"), registry);
    EXPECT_EQ(root.List("."), "classes.ini drives");
    // A leftover temporary file next to CONFIG.SYS would show here even if both identities were
    // unchanged.
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

} // namespace
