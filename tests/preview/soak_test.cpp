// SPDX-License-Identifier: MIT
// Runs in a loop beside previews in a loop, on one host root, for a minute: a preview never
// changes a run's result. The previews run slowed by a tracer, as on a busy machine, so that
// they are in the middle of reading whenever a run comes. Labelled soak: CI runs it once.
#include "support/child_process.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto kSoak = std::chrono::seconds(60);

TEST(Soak, RunsBesidePreviewsGiveWhatTheyGiveAlone) {
    // What a run gives alone.
    HostRoot alone;
    MakeInstalledRoot(alone);
    const int aloneStatus = alone.RunProgram();
    ASSERT_EQ(aloneStatus, 0);
    const auto aloneConfig = alone.Read(kConfigPath);
    const auto aloneRegistry = alone.Read("classes.ini");

    HostRoot root;
    MakeInstalledRoot(root);
    std::vector<std::string> preview;
    if (::access("/usr/bin/strace", X_OK) == 0 && !Emulated()) {
        preview = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "--"};
    }
    if (Emulated()) {
        preview.push_back(XJMAINT_EMULATOR);
    }
    preview.push_back(XJMAINT_PREVIEW_PATH);
    preview.push_back(root.Dir());
    std::atomic<bool> stop{false};
    std::atomic<int> previews{0};
    std::atomic<int> troubled{0};
    std::thread previewing([&] {
        while (!stop) {
            const ChildEnd end = RunCommand(preview, 30000);
            ++previews;
            // 0, 1 or 3, as the moment it read shows; never trouble.
            if (!end.exited || end.code == 2) {
                ++troubled;
            }
        }
    });
    int runs = 0;
    int different = 0;
    std::string first;
    for (const auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < kSoak; ++runs) {
        MakeInstalledRoot(root);
        const int status = root.RunProgram();
        if (status != aloneStatus || root.Read(kConfigPath) != aloneConfig ||
            root.Read("classes.ini") != aloneRegistry) {
            if (different++ == 0) {
                first = "run " + std::to_string(runs) + " exited " + std::to_string(status);
            }
        }
    }
    stop = true;
    previewing.join();
    EXPECT_EQ(different, 0) << different << " of " << runs
                            << " runs differed; the first: " << first;
    EXPECT_EQ(troubled, 0) << troubled << " of " << previews << " previews were in trouble";
    EXPECT_GT(previews, 0) << "no preview ran beside the runs";
    std::printf("soak: %d runs beside %d previews\n", runs, previews.load());
}

} // namespace
