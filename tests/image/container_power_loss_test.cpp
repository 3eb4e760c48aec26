// SPDX-License-Identifier: MIT
// A container drive's run killed, with its engine, at every request that the run sends once its
// engine writes, and each call of the writing engine's start and of its requests failed in turn
// (strace --inject): whatever the moment, the container checks without corruption (leaked
// clusters allowed), CONFIG.SYS in it is old or new and whole, the volume holds at most
// clusters of no file, and the next run puts it right.
#include "support/child_process.h"
#include "support/container.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 60000;
constexpr int kEngineEndMs = 10000;

struct Format {
    const char* name;
    const char* format;
    const char* options;
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

const Format kFormats[] = {
    {"Qcow2", "qcow2", ""},     {"Vdi", "vdi", ""},
    {"VmdkSparse", "vmdk", ""}, {"VhdDynamic", "vpc", "force_size=on"},
    {"Vhdx", "vhdx", ""},
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ContainerPowerLoss : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override {
        std::string missing = ContainerToolsMissing();
        if (missing.empty() && FindTool("strace").empty()) {
            missing = "strace is not installed";
        }
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (Emulated() || Sanitized()) {
            GTEST_SKIP() << "a traced run must be the program itself";
        }
        const std::string raw = root_.Dir() + "-volume.img";
        disk_ = root_.Dir() + "-disk." + GetParam().format;
        {
            const FatImage image(raw, FatKind::Fat12);
            image.Put("ZORLVL.INI", kLevelProfile);
            image.Put("CONFIG.SYS", kConfigBefore);
            ASSERT_TRUE(ConvertImage(raw, "raw", disk_, GetParam().format, GetParam().options));
        }
        std::remove(raw.c_str());
        pristine_ = ReadAll(disk_);
        root_.Symlink(disk_, "drives/C");
        root_.Write(kModulePath, "module");
    }

    void TearDown() override {
        for (const std::string& path : {disk_, disk_ + ".raw", disk_ + ".log"}) {
            std::remove(path.c_str());
        }
    }

    void Restore() {
        std::ofstream out(disk_, std::ios::binary | std::ios::trunc);
        out.write(pristine_.data(), static_cast<std::streamsize>(pristine_.size()));
        ASSERT_TRUE(out.good());
        std::remove((root_.Dir() + "/classes.ini").c_str());
    }

    ChildEnd Traced(const std::vector<std::string>& options) {
        std::vector<std::string> args = {FindTool("strace"), "-qq"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", XJMAINT_PATH});
        return RunCommand(args, kRunTimeoutMs, root_.Dir());
    }

    // The calls of an undisturbed run, each by the number of its first occurrence once the
    // run starts its writing engine (its second mkdir, for the socket's directory) and the
    // number of its last.
    struct Range {
        int first = 0;
        int last = 0;
    };
    std::map<std::string, Range> Record(const std::vector<std::string>& calls) {
        const std::string log = disk_ + ".log";
        std::string traced = "trace=mkdir";
        for (const std::string& call : calls) {
            traced += "," + call;
        }
        const ChildEnd end = Traced({"-o", log, "-e", traced});
        EXPECT_TRUE(end.Status(0)) << end.Describe();
        std::ifstream in(log);
        std::map<std::string, Range> ranges;
        std::map<std::string, int> seen;
        int directories = 0;
        for (std::string line; std::getline(in, line);) {
            const std::string call = line.substr(0, line.find('('));
            if (call == line) {
                continue;
            }
            directories += call == "mkdir" ? 1 : 0;
            const int n = ++seen[call];
            Range& range = ranges[call];
            if (directories >= 2 && range.first == 0) {
                range.first = n;
            }
            range.last = n;
        }
        EXPECT_GE(directories, 2) << "no writing engine was started";
        return ranges;
    }

    // What a killed or failed run left: a container without corruption, CONFIG.SYS old or new,
    // no damage but clusters of no file; then a clean run that puts it right.
    void ExpectSound(const std::string& what) {
        // The engine dies with the run: its locks go with it.
        for (int waited = 0; AnyRangeLock(disk_) && waited < kEngineEndMs; waited += 10) {
            ::usleep(10000);
        }
        ASSERT_FALSE(AnyRangeLock(disk_)) << what << ": the engine outlived its run";
        EXPECT_EQ(CheckContainer(disk_, GetParam().format, true), "") << what;
        const std::string raw = disk_ + ".raw";
        std::remove(raw.c_str());
        ASSERT_TRUE(ConvertImage(disk_, GetParam().format, raw, "raw")) << what;
        {
            const FatImage image(raw, FatImage::Existing{});
            const std::string config = image.Type("CONFIG.SYS");
            EXPECT_TRUE(config == kConfigBefore || config == kConfigAfter)
                << what << ": CONFIG.SYS is " << ::testing::PrintToString(config);
            const std::string said = image.Check();
            EXPECT_TRUE(OnlyLostClusters(said, image.OwnersOf())) << what << ": " << said;
        }
        const ChildEnd again = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
        EXPECT_TRUE(again.Status(0)) << what << ": the next run " << again.Describe();
        std::remove(raw.c_str());
        ASSERT_TRUE(ConvertImage(disk_, GetParam().format, raw, "raw")) << what;
        const FatImage image(raw, FatImage::Existing{});
        EXPECT_EQ(image.Type("CONFIG.SYS"), kConfigAfter) << what << ": after the next run";
    }

    HostRoot root_;
    std::string disk_;
    std::string pristine_;
};

TEST_P(ContainerPowerLoss, AKillAtEveryRequestLeavesTheOldOrTheNewFileWhole) {
    const Range sends = Record({"sendto"})["sendto"];
    ASSERT_GT(sends.first, 0);
    for (int k = sends.first; k <= sends.last && !HasFatalFailure(); ++k) {
        Restore();
        const std::string when = std::to_string(k);
        const ChildEnd end = Traced({"-o", "/dev/null", "-e", "trace=sendto", "-e",
                                     "inject=sendto:signal=KILL:when=" + when});
        EXPECT_FALSE(end.timedOut) << "killed at request " << when;
        ExpectSound("killed at request " + when);
    }
}

// Each call of the writing engine's start, each request sent to it, and on qcow2 each reply
// read from it, failed as the call can fail: a failed send or receive ends the connection,
// whatever the error.
TEST_P(ContainerPowerLoss, EveryFailedEngineCallLeavesTheOldOrTheNewFileWhole) {
    struct Fault {
        const char* call;
        const char* error;
        bool every; // at each occurrence, else at the first in the writing engine's start
    };
    std::vector<Fault> faults = {
        {"mkdir", "ENOSPC", false},         {"socket", "EMFILE", false},
        {"bind", "EACCES", false},          {"listen", "EADDRINUSE", false},
        {"connect", "ECONNREFUSED", false}, {"clone", "EAGAIN", false},
        {"memfd_create", "EMFILE", false},  {"sendto", "ECONNRESET", true},
    };
    if (GetParam().format == std::string("qcow2")) {
        faults.push_back({"recvfrom", "ECONNRESET", true});
    }
    std::vector<std::string> calls;
    for (const Fault& f : faults) {
        calls.emplace_back(f.call);
    }
    std::map<std::string, Range> ranges = Record(calls);
    for (const Fault& f : faults) {
        const Range range = ranges[f.call];
        ASSERT_GT(range.first, 0) << f.call << " is not made by the writing engine's start";
        for (int k = range.first; k <= (f.every ? range.last : range.first) && !HasFatalFailure();
             ++k) {
            Restore();
            const std::string what =
                std::string(f.call) + " " + std::to_string(k) + " failed with " + f.error;
            const ChildEnd end =
                Traced({"-o", "/dev/null", "-e", std::string("trace=") + f.call, "-e",
                        std::string("inject=") + f.call + ":error=" + f.error +
                            ":when=" + std::to_string(k)});
            // How many reads a reply takes is the kernel's to say, so a failed read may fall
            // before the store, where the load it fails exits 30.
            const bool early = f.call == std::string("recvfrom") && end.Status(30);
            EXPECT_TRUE(end.Status(0) || end.Status(29) || early) << what << ": " << end.Describe();
            ExpectSound(what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ContainerPowerLoss, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
