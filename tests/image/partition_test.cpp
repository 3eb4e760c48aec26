// SPDX-License-Identifier: MIT
// Which partition of a disk a drive is: primaries and the logical partitions of an extended
// one, hidden FAT types, disks of 4096-byte sectors, and what host.ini's [Partitions] may say.
// Each disk is laid by hand, MBR and EBRs byte by byte, with a FAT volume in every partition
// that holds the level profile and CONFIG.SYS: a run must edit the one named and no other, and
// a disk or a name that cannot be trusted must leave the image as it was.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 20000;
constexpr std::uint64_t kMiB = 1024 * 1024;

constexpr unsigned char kFat12 = 0x01;
constexpr unsigned char kExtended = 0x05;

// A partition entry as the disk holds it, in the disk's sectors.
struct RawEntry {
    unsigned char type = 0;
    std::uint32_t start = 0;
    std::uint32_t sectors = 0;
};

// An extended boot record at a byte of the disk: its logical partition (from the EBR's own
// sector) and its link to the next EBR (from the extended partition's start).
struct Ebr {
    std::uint64_t at = 0;
    RawEntry logical;
    RawEntry next;
};

// A FAT volume laid at a byte of the disk, whatever the tables say of it.
struct LaidVolume {
    std::uint64_t begin = 0;
    std::uint64_t bytes = 0;
    std::uint32_t sectorSize = 512;
};

struct Plan {
    std::uint64_t size = 0;
    std::vector<RawEntry> primaries;
    std::vector<Ebr> ebrs;
    std::vector<LaidVolume> volumes;
};

// A primary FAT partition at 1 MiB, then an extended one from 2 MiB to 6 MiB that holds two
// logical partitions, 5 at 3 MiB and 6 at 5 MiB, each 1 MiB; the disk is 8 MiB. Volumes 1,
// 2 and 3 are partitions 1, 5 and 6. unit is the disk's sector size.
Plan WithLogicals(std::uint32_t unit = 512) {
    const auto mib = static_cast<std::uint32_t>(kMiB / unit);
    Plan plan;
    plan.size = 8 * kMiB;
    plan.primaries = {{kFat12, mib, mib}, {kExtended, 2 * mib, 4 * mib}};
    plan.ebrs = {{2 * kMiB, {kFat12, mib, mib}, {kExtended, 2 * mib, 2 * mib}},
                 {4 * kMiB, {kFat12, mib, mib}, {}}};
    plan.volumes = {{kMiB, kMiB, unit}, {3 * kMiB, kMiB, unit}, {5 * kMiB, kMiB, unit}};
    return plan;
}

// Two primary FAT partitions, the first of the type given: 1 at 1 MiB, 2 at 3 MiB; volumes 1
// and 2 are theirs.
Plan TwoPrimaries(unsigned char firstType, std::uint32_t unit = 512) {
    const auto mib = static_cast<std::uint32_t>(kMiB / unit);
    Plan plan;
    plan.size = 4 * kMiB;
    plan.primaries = {{firstType, mib, mib}, {kFat12, 3 * mib, mib}};
    plan.volumes = {{kMiB, kMiB, unit}, {3 * kMiB, kMiB, unit}};
    return plan;
}

struct DiskCase {
    const char* name;
    const char* partitions; // the [Partitions] line of host.ini, or none
    Plan (*plan)();
    int served; // the volume (from 1) whose CONFIG.SYS a run edits; 0: the drive is refused
    const char* why = ""; // why the preview says it is refused; or what it is served from
};

void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

const DiskCase kCases[] = {
    // Logical partitions, numbered in the order of their chain.
    {"FirstLogical", "C=5", [] { return WithLogicals(); }, 2,
     "partition 5 (type 0x01, 2048 sectors of 512 bytes from sector 6144) of its disk"},
    {"SecondLogical", "C=6", [] { return WithLogicals(); }, 3,
     "partition 6 (type 0x01, 2048 sectors of 512 bytes from sector 10240) of its disk"},
    {"LowerCaseKey", "c=6", [] { return WithLogicals(); }, 3, "partition 6"},
    // The chain's order, not the disk's: the first EBR's partition lies at 5 MiB, after the
    // second's at 4 MiB.
    {"ChainOrderNotDiskOrder", "C=6",
     [] {
         Plan plan = WithLogicals();
         const std::uint32_t mib = kMiB / 512;
         plan.ebrs = {{2 * kMiB, {kFat12, 3 * mib, mib}, {kExtended, mib, 2 * mib}},
                      {3 * kMiB, {kFat12, mib, mib}, {}}};
         plan.volumes = {{kMiB, kMiB, 512}, {5 * kMiB, kMiB, 512}, {4 * kMiB, kMiB, 512}};
         return plan;
     },
     3, "partition 6 (type 0x01, 2048 sectors of 512 bytes from sector 8192) of its disk"},
    // Hidden FAT types: served when named, skipped by the first of a FAT type.
    {"HiddenPrimaryNamed", "C=1", [] { return TwoPrimaries(0x16); }, 1,
     "partition 1 (type 0x16, 2048 sectors of 512 bytes from sector 2048) of its disk"},
    {"HiddenPrimaryNotNamed", nullptr, [] { return TwoPrimaries(0x16); }, 2,
     "partition 2 (type 0x01, 2048 sectors of 512 bytes from sector 6144) of its disk, a FAT12 "
     "volume with clusters of 512 bytes, clean; passed over as hidden: partition 1 (type 0x16, "
     "2048 sectors of 512 bytes from sector 2048)"},
    {"HiddenLogicalNamed", "C=5",
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[0].logical.type = 0x1C;
         return plan;
     },
     2, "partition 5 (type 0x1C, 2048 sectors of 512 bytes from sector 6144) of its disk"},
    // Disks of 4096-byte sectors: starts and lengths count them.
    {"LargeSectorsFirstPrimary", nullptr, [] { return TwoPrimaries(kFat12, 4096); }, 1,
     "partition 1 (type 0x01, 256 sectors of 4096 bytes from sector 256) of its disk, a FAT12 "
     "volume with clusters of 4096 bytes, clean"},
    {"LargeSectorsSecondPrimary", "C=2", [] { return TwoPrimaries(kFat12, 4096); }, 2,
     "partition 2 (type 0x01, 256 sectors of 4096 bytes from sector 768) of its disk"},
    {"LargeSectorsLogical", "C=6", [] { return WithLogicals(4096); }, 3,
     "partition 6 (type 0x01, 256 sectors of 4096 bytes from sector 1280) of its disk"},
    // Read in 512-byte sectors the first partition holds a volume at 1 MiB; read in 4096-byte
    // ones it begins at 8 MiB, where a volume of 4096-byte sectors lies: which is meant cannot
    // be told.
    {"BothSectorSizesFindAVolume", nullptr,
     [] {
         Plan plan;
         plan.size = 16 * kMiB;
         plan.primaries = {{kFat12, kMiB / 512, kMiB / 512}};
         plan.volumes = {{kMiB, kMiB, 512}, {8 * kMiB, kMiB, 4096}};
         return plan;
     },
     0, "its sector size cannot be told"},
    // Names that name no FAT partition.
    {"NotANumber", "c=x", [] { return WithLogicals(); }, 0,
     "host.ini's [Partitions] value for it names no partition (C=x)"},
    {"NumberAndMore", "c=2x", [] { return WithLogicals(); }, 0,
     "host.ini's [Partitions] value for it names no partition (C=2x)"},
    {"Zero", "c=0", [] { return WithLogicals(); }, 0,
     "host.ini's [Partitions] value for it names no partition"},
    {"Negative", "c=-1", [] { return WithLogicals(); }, 0,
     "host.ini's [Partitions] value for it names no partition"},
    {"NoSuchPartition", "c=9", [] { return WithLogicals(); }, 0,
     "the disk has no partition 9, which host.ini's [Partitions] names (C=9)"},
    {"EmptyValue", "c=", [] { return WithLogicals(); }, 0,
     "host.ini's [Partitions] value for it names no partition"},
    {"TheExtendedPartition", "c=2", [] { return WithLogicals(); }, 0,
     "partition 2, which host.ini's [Partitions] names (C=2), is not of a FAT type"},
    // Chains that cannot be trusted refuse the whole disk, its primaries too.
    {"ChainLoopsToItsFirst", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[1].next = {kExtended, 0, 2 * kMiB / 512};
         return plan;
     },
     0, "its chain of logical partitions"},
    {"ChainLoopsOnItself", "C=1",
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[1].next = {kExtended, 2 * kMiB / 512, kMiB / 512};
         return plan;
     },
     0, "its chain of logical partitions"},
    {"LinkLeavesTheDisk", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[1].next = {kExtended, 8 * kMiB / 512, kMiB / 512};
         return plan;
     },
     0, "its chain of logical partitions"},
    // The EBR linked to is sound, but lies at 7 MiB, past the extended partition's end.
    {"LinkLeavesTheExtendedPartition", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[1].next = {kExtended, 5 * kMiB / 512, kMiB / 512};
         plan.ebrs.push_back({7 * kMiB, {}, {}});
         return plan;
     },
     0, "its chain of logical partitions"},
    {"LogicalLeavesItsExtendedPartition", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[1].logical.sectors += 1;
         return plan;
     },
     0, "its chain of logical partitions"},
    {"LogicalsOverlap", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[0].logical.sectors = 2 * kMiB / 512 + 1;
         return plan;
     },
     0, "its chain of logical partitions"},
    {"LogicalCoversTheNextEbr", nullptr,
     [] {
         Plan plan = WithLogicals();
         plan.ebrs[0].logical.sectors = kMiB / 512 + 1;
         return plan;
     },
     0, "its chain of logical partitions"},
};

void PutEntry(std::string& disk, std::uint64_t sector, int n, const RawEntry& entry) {
    const std::uint64_t at = sector + 446 + 16 * static_cast<std::uint64_t>(n);
    disk.replace(at, 16, 16, '\0');
    disk[at + 4] = static_cast<char>(entry.type);
    for (int i = 0; i < 4; ++i) {
        disk[at + 8 + i] = static_cast<char>((entry.start >> (8 * i)) & 0xFF);
        disk[at + 12 + i] = static_cast<char>((entry.sectors >> (8 * i)) & 0xFF);
    }
    disk[sector + 510] = static_cast<char>(0x55);
    disk[sector + 511] = static_cast<char>(0xAA);
}

class PartitionDrive : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-disk";
    }

    void TearDown() override {
        std::remove(path_.c_str());
        std::remove((path_ + ".volume").c_str());
    }

    // Lays the plan's volumes, each with the level profile and CONFIG.SYS, then its tables.
    void Build(const Plan& plan) {
        std::string disk(plan.size, '\0');
        FatImage::Laid laid;
        const std::string scratch = path_ + ".volume";
        for (const LaidVolume& v : plan.volumes) {
            MakeFatVolume(scratch, FatKind::Fat12, v.bytes, 1, v.begin / v.sectorSize,
                          v.sectorSize);
            const FatImage volume(scratch, FatImage::Existing{});
            volume.Put("ZORLVL.INI", kLevelProfile);
            volume.Put("CONFIG.SYS", kConfigBefore);
            ASSERT_EQ(volume.Type("CONFIG.SYS"), kConfigBefore);
            disk.replace(v.begin, v.bytes, volume.Bytes());
            laid.offsets.push_back(v.begin);
            laid.sizes.push_back(v.bytes);
        }
        for (std::size_t i = 0; i < plan.primaries.size(); ++i) {
            PutEntry(disk, 0, static_cast<int>(i), plan.primaries[i]);
        }
        for (const Ebr& ebr : plan.ebrs) {
            PutEntry(disk, ebr.at, 0, ebr.logical);
            PutEntry(disk, ebr.at, 1, ebr.next);
        }
        ASSERT_EQ(disk.size(), plan.size);
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out.write(disk.data(), static_cast<std::streamsize>(disk.size()));
            ASSERT_TRUE(out.good());
        }
        image_ = std::make_unique<FatImage>(path_, laid);
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(PartitionDrive, ARunEditsTheNamedPartitionAloneOrNothing) {
    const DiskCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build(c.plan()));
    root_.Write("host.ini", c.partitions != nullptr
                                ? std::string("[Partitions]\n") + c.partitions + "\n"
                                : std::string("[Host]\nBootDrive=C\n"));
    root_.Write(kModulePath, "module");
    root_.Symlink(path_, "drives/C");
    const std::string before = image_->Bytes();

    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    if (c.served != 0) {
        EXPECT_TRUE(preview.Status(1)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find("+SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;"), std::string::npos)
            << output;
        // The preview says which partition of which file the drive is.
        EXPECT_NE(
            output.find("\nDrive C:          drives/C -> " + path_ + ": an image file, " + c.why),
            std::string::npos)
            << output;
    } else {
        EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find(std::string(", but drives/C cannot be read: ") + c.why),
                  std::string::npos)
            << output;
    }
    EXPECT_TRUE(image_->Bytes() == before) << "the preview wrote the disk";

    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    const std::string after = image_->Bytes();
    if (c.served == 0) {
        EXPECT_TRUE(after == before) << "the disk was written";
        EXPECT_FALSE(root_.Exists("classes.ini")) << "the drive was serviced";
        return;
    }
    EXPECT_EQ(image_->Type("CONFIG.SYS", c.served), kConfigAfter);
    EXPECT_EQ(image_->Type("ZORLVL.INI", c.served), kLevelProfile);
    EXPECT_EQ(image_->Check(c.served), "");
    EXPECT_EQ(root_.Read("classes.ini"), kProductRegistry);
    // Every byte outside the partition, tables and other volumes alike, is as it was.
    const std::uint64_t begin = image_->Offset(c.served);
    const std::uint64_t end = begin + image_->Size(c.served);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, begin, before, 0, begin) == 0) << "written before the partition";
    EXPECT_TRUE(after.compare(end, std::string::npos, before, end, std::string::npos) == 0)
        << "written after the partition";
}

INSTANTIATE_TEST_SUITE_P(Disks, PartitionDrive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiskCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
