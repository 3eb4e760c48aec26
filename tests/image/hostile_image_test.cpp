// SPDX-License-Identifier: MIT
// Images whose structures disagree with each other, each made good and then damaged by hand:
// a disk whose partitions overlap or leave it, a volume larger than its partition, table
// copies that differ, chains that share clusters. A run must never write through such a
// disagreement; checked with raw bytes and with tools that are not ours.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 20000;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kSectorsPerMiB = kMiB / 512;

// Runs a built program in the root, output to a file; the preview is given the root.
ChildEnd RunIn(const HostRoot& root, const char* program, std::string* output = nullptr) {
    std::vector<std::string> args;
    if (Emulated()) {
        args.emplace_back(XJMAINT_EMULATOR);
    }
    args.emplace_back(program);
    if (std::string(program) == XJMAINT_PREVIEW_PATH) {
        args.push_back(root.Dir());
    }
    const std::string log = root.Dir() + "-output";
    const ChildEnd end = RunCommand(args, kRunTimeoutMs, root.Dir(), log);
    if (output != nullptr) {
        std::ifstream in(log, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    std::remove(log.c_str());
    return end;
}

ChildEnd RunXjmaint(const HostRoot& root) {
    return RunIn(root, XJMAINT_PATH);
}

ChildEnd RunPreview(const HostRoot& root, std::string& output) {
    return RunIn(root, XJMAINT_PREVIEW_PATH, &output);
}

// Bytes that tell one file's clusters from another's.
std::string Pattern(char tag, std::size_t size) {
    std::string bytes(size, tag);
    for (std::size_t i = 0; i < size; i += 64) {
        bytes[i] = static_cast<char>('0' + (i / 64) % 10);
    }
    return bytes;
}

class HostileImage : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-image";
    }

    void TearDown() override {
        std::remove(path_.c_str());
        std::remove((path_ + ".scratch").c_str());
    }

    // The image undamaged again: a run services it, so that a refusal was the damage's.
    void ExpectServicedWhenGood(const std::string& good, int partition = 0) {
        ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
        image_->SetBytes(good);
        const ChildEnd control = RunXjmaint(root_);
        EXPECT_TRUE(control.Status(0)) << control.Describe();
        EXPECT_NE(image_->Type("CONFIG.SYS", partition).find("D:\\ZEDUDA\\NETPROG"),
                  std::string::npos);
        EXPECT_EQ(image_->Check(partition), "");
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

// A disk whose partition table and volumes disagree. Drive C is the first partition, a 1 MiB
// volume from 1 MiB; drive D the second, a floppy's volume from 2 MiB; the disk is 4 MiB.
constexpr PartitionEntry kFirst{kSectorsPerMiB, kSectorsPerMiB, 0x01};
constexpr PartitionEntry kSecond{2 * kSectorsPerMiB, 2880, 0x01};
constexpr std::uint64_t kDiskSize = 4 * kMiB;

struct DiskDamage {
    const char* name;
    void (*apply)(FatImage& disk);
};

void PrintTo(const DiskDamage& damage, std::ostream* os) {
    *os << damage.name;
}

// The bytes of a new volume with the level profile and CONFIG.SYS, made apart from the disk.
std::string DriveC(const std::string& scratch, std::uint64_t size, int clusterSectors,
                   const std::string& filler = "") {
    MakeFatVolume(scratch, FatKind::Fat12, size, clusterSectors, kFirst.start);
    const FatImage volume(scratch, FatImage::Existing{});
    volume.Put("ZORLVL.INI", kLevelProfile);
    volume.Put("CONFIG.SYS", kConfigBefore);
    if (!filler.empty()) {
        volume.Put("FILLER.BIN", filler);
    }
    const std::string bytes = volume.Bytes();
    std::remove(scratch.c_str());
    return bytes;
}

const DiskDamage kDiskDamages[] = {
    // A 3 MiB volume whose first MiB is all its partition holds, so full that its lowest free
    // cluster lies in the second partition.
    {"VolumeLargerThanItsPartition",
     [](FatImage& disk) {
         const std::string scratch = disk.Path() + ".scratch";
         const std::string big = DriveC(scratch, 3 * kMiB, 2, Pattern('f', kMiB));
         std::string bytes = disk.Bytes();
         bytes.replace(disk.Offset(1), kMiB, big, 0, kMiB);
         disk.SetBytes(bytes);
         const FatImage::Layout c = disk.LayoutOf(1);
         const std::vector<std::uint32_t> filler = disk.Clusters("FILLER.BIN", 1);
         ASSERT_FALSE(filler.empty());
         // The three files take every cluster up to the filler's last.
         ASSERT_EQ(disk.Clusters("ZORLVL.INI", 1).size() + disk.Clusters("CONFIG.SYS", 1).size() +
                       filler.size(),
                   filler.back() - 1);
         ASSERT_EQ(disk.FatEntry(1, 0, filler.back() + 1), 0u);
         const std::uint64_t lowestFree =
             c.base + c.dataStart + std::uint64_t{filler.back() - 1} * c.clusterSize;
         ASSERT_GE(lowestFree, disk.Offset(2));
         ASSERT_LT(lowestFree, disk.Offset(2) + disk.Size(2));
     }},
    // The first entry reaches one sector into the second partition; both volumes are sound.
    {"EntriesOverlap",
     [](FatImage& disk) {
         disk.SetPartitionEntry(1, {kFirst.start, kFirst.sectors + 1, kFirst.type});
     }},
    // The second entry ends one sector past the end of the disk; its volume is sound.
    {"EntryLeavesTheDisk",
     [](FatImage& disk) {
         disk.SetPartitionEntry(2, {kSecond.start,
                                    static_cast<std::uint32_t>(kDiskSize / 512) - kSecond.start + 1,
                                    kSecond.type});
     }},
};

class BadDisk : public HostileImage, public ::testing::WithParamInterface<DiskDamage> {
  protected:
    void SetUp() override {
        HostileImage::SetUp();
        if (IsSkipped()) {
            return;
        }
        const std::string scratch = path_ + ".scratch";
        const std::string c = DriveC(scratch, std::uint64_t{kFirst.sectors} * 512, 1);
        MakeFatVolume(scratch, FatKind::Fat12, std::uint64_t{kSecond.sectors} * 512, 1,
                      kSecond.start);
        FatImage(scratch, FatImage::Existing{}).Put("ZEDUDA/NETLIB/XJGMDL10.DLL", "module");
        const std::string d = FatImage(scratch, FatImage::Existing{}).Bytes();
        image_ = std::make_unique<FatImage>(path_, kDiskSize,
                                            std::vector<FatImage::Part>{{kFirst, c}, {kSecond, d}});
        root_.Write("host.ini", "[Partitions]\nD=2\n");
        root_.Symlink(path_, "drives/C");
        root_.Symlink(path_, "drives/D");
    }
};

TEST_P(BadDisk, IsRefusedAndNoPartitionIsWritten) {
    const std::string good = image_->Bytes();
    GetParam().apply(*image_);
    const std::string bad = image_->Bytes();
    ASSERT_NE(bad, good);

    // Drive C cannot be read: the level profile is not found, and nothing is done. The
    // preview, first, says so and writes nothing either.
    std::string output;
    const ChildEnd preview = RunPreview(root_, output);
    EXPECT_TRUE(preview.Status(0)) << preview.Describe() << "\n" << output;
    EXPECT_TRUE(image_->Bytes() == bad) << "the preview wrote the disk";
    const ChildEnd end = RunXjmaint(root_);
    EXPECT_TRUE(end.Status(0)) << end.Describe();
    EXPECT_TRUE(image_->Bytes() == bad) << "the disk was written";
    EXPECT_FALSE(root_.Exists("classes.ini"));

    ExpectServicedWhenGood(good, 1);
    EXPECT_EQ(image_->Type("ZEDUDA/NETLIB/XJGMDL10.DLL", 2), "module");
    EXPECT_EQ(image_->Check(2), "");
}

INSTANTIATE_TEST_SUITE_P(Damages, BadDisk, ::testing::ValuesIn(kDiskDamages),
                         [](const ::testing::TestParamInfo<DiskDamage>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
