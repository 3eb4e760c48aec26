// SPDX-License-Identifier: MIT
// Several runs on one host root at once.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr int kRounds = 25;
constexpr int kRunsAtOnce = 6;

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Concurrency, RunsSideBySideNeverCorruptConfigAndListTheDirectoryOnce) {
    // Large enough that loads and stores of different runs overlap.
    std::string body;
    while (body.size() < 256 * 1024) {
        body += "REM filler line of a large configuration file\r\n";
    }
    const std::string before = "SET HELP=C:\\HELP;\r\n" + body + "\x1A";
    const std::string after = "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n" + body + "\x1A";
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, before);
        std::vector<int> runs;
        for (int i = 0; i < kRunsAtOnce; ++i) {
            runs.push_back(root.StartProgram());
        }
        // Whoever reads meanwhile sees the old file or the new, whole.
        for (int i = 0; i < 200; ++i) {
            std::optional<std::string> seen = root.Read(kConfigPath);
            ASSERT_TRUE(seen == before || seen == after) << "round " << round;
        }
        for (int pid : runs) {
            int status = HostRoot::WaitProgram(pid);
            EXPECT_TRUE(status == 0 || status == 29 || status == 30) << status;
            refused += status != 0;
        }
        std::optional<std::string> config = root.Read(kConfigPath);
        ASSERT_TRUE(config == before || config == after) << "round " << round;
        // Whatever the others met, a run on its own finishes the job, and only once.
        ASSERT_EQ(root.RunProgram(), 0);
        EXPECT_EQ(root.Read(kConfigPath), after);
        EXPECT_EQ(Occurrences(*root.Read(kConfigPath), "NETPROG"), 1u);
        EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
        EXPECT_EQ(Occurrences(root.Read("classes.ini").value_or(""), "XJDisk=xjdesk"), 1u);
    }
    std::printf("concurrency: %d rounds of %d runs, %d runs refused by a sharing violation\n",
                kRounds, kRunsAtOnce, refused);
}

} // namespace
