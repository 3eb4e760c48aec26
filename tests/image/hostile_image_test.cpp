// SPDX-License-Identifier: MIT
// Images whose structures disagree with each other, each made good and then damaged by hand:
// a disk whose partitions overlap or leave it, a volume larger than its partition, table
// copies that differ, chains that share clusters. A run must never write through such a
// disagreement; checked with raw bytes and with tools that are not ours.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Runs a built program in the root; the preview is given the root.
ChildEnd RunIn(const HostRoot& root, const char* program, std::string* output = nullptr) {
    return RunBuiltIn(root, program, output, kRunTimeoutMs);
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
    const char* why; // as the preview says it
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
     },
     "the volume is larger than its partition"},
    // The first entry reaches one sector into the second partition; both volumes are sound.
    {"EntriesOverlap",
     [](FatImage& disk) {
         disk.SetPartitionEntry(1, {kFirst.start, kFirst.sectors + 1, kFirst.type});
     },
     "its partition table's entries overlap or leave the disk"},
    // The second entry ends one sector past the end of the disk; its volume is sound.
    {"EntryLeavesTheDisk",
     [](FatImage& disk) {
         disk.SetPartitionEntry(2, {kSecond.start,
                                    static_cast<std::uint32_t>(kDiskSize / 512) - kSecond.start + 1,
                                    kSecond.type});
     },
     "its partition table's entries overlap or leave the disk"},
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
    // preview, first, says so and why, and writes nothing either.
    std::string output;
    const ChildEnd preview = RunPreview(root_, output);
    EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find(std::string(", but drives/C cannot be read: ") + GetParam().why),
              std::string::npos)
        << output;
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

// A bare volume on drive C with another file beside CONFIG.SYS; the module on a directory
// drive D.
class OtherFileBeside : public HostileImage {
  protected:
    void Make(FatKind kind, const std::string& config, const std::string& other) {
        image_ = std::make_unique<FatImage>(path_, kind);
        image_->Put("ZORLVL.INI", kLevelProfile);
        image_->Put("CONFIG.SYS", config);
        image_->Put("OTHER.TXT", other);
        root_.Write(kModulePath, "module");
        root_.Symlink(path_, "drives/C");
    }

    // The bytes of the file's clusters, as they lie in the image.
    std::string ClusterBytes(const std::vector<std::uint32_t>& clusters) const {
        const FatImage::Layout l = image_->LayoutOf();
        const std::string bytes = image_->Bytes();
        std::string out;
        for (std::uint32_t c : clusters) {
            out += bytes.substr(l.dataStart + std::uint64_t{c - 2} * l.clusterSize, l.clusterSize);
        }
        return out;
    }
};

// FAT32 with mirroring off (extended flags: bit 7 set, active table 1): only table 1 is the
// volume's; table 0 is stale and has another file's first cluster free, the lowest free one.
TEST_F(OtherFileBeside, WithMirroringOffOnlyTheActiveTableIsReadAndWritten) {
    const std::string other = Pattern('o', 3 * 512);
    Make(FatKind::Fat32, kConfigBefore, other);
    const FatImage::Layout l = image_->LayoutOf();
    ASSERT_EQ(l.bits, 32);
    ASSERT_EQ(l.fatCopies, 2u);
    const std::vector<std::uint32_t> chain = image_->Clusters("OTHER.TXT");
    ASSERT_EQ(chain.size(), 3u);
    for (std::uint32_t c = 2; c < chain[0]; ++c) {
        ASSERT_NE(image_->FatEntry(0, 1, c), 0u) << "cluster " << c << " is meant to be in use";
    }
    image_->SetFatEntryIn(0, 0, chain[0], 0);
    std::string bytes = image_->Bytes();
    bytes[40] = static_cast<char>(0x81);
    bytes[41] = 0;
    image_->SetBytes(bytes);
    const std::string bootBefore = bytes.substr(0, 512);
    const std::string staleTable = bytes.substr(l.fatStart, l.fatBytes);
    const std::string otherBefore = ClusterBytes(chain);

    const ChildEnd end = RunXjmaint(root_);
    ASSERT_TRUE(end.Status(0)) << end.Describe();
    EXPECT_EQ(root_.Read("classes.ini"), kProductRegistry);
    const std::string after = image_->Bytes();
    EXPECT_TRUE(after.substr(0, 512) == bootBefore) << "the boot sector was written";
    EXPECT_TRUE(after.substr(l.fatStart, l.fatBytes) == staleTable) << "table 0 was written";
    EXPECT_TRUE(ClusterBytes(chain) == otherBefore) << "OTHER.TXT's clusters were written";

    // What the volume says now, through its active table: table 1 copied over table 0 and
    // mirroring on again, in a copy, for the tools that read table 0.
    std::string scratch = after;
    scratch.replace(l.fatStart, l.fatBytes, after, l.fatStart + l.fatBytes, l.fatBytes);
    scratch[40] = 0;
    scratch[41] = 0;
    {
        std::ofstream out(path_ + ".scratch", std::ios::binary | std::ios::trunc);
        out.write(scratch.data(), static_cast<std::streamsize>(scratch.size()));
    }
    const FatImage active(path_ + ".scratch", FatImage::Existing{});
    EXPECT_EQ(active.Type("CONFIG.SYS"), kConfigAfter);
    EXPECT_EQ(active.Type("OTHER.TXT"), other);
    EXPECT_EQ(active.Type("ZORLVL.INI"), kLevelProfile);
    EXPECT_EQ(active.Check(), "");
}

// Table copies that differ on a FAT12 floppy: which one is true cannot be told, so the
// volume is not written, and a checker says after a run what it said before.
struct CopyDamage {
    const char* name;
    void (*apply)(const FatImage& image);
};

void PrintTo(const CopyDamage& damage, std::ostream* os) {
    *os << damage.name;
}

// OTHER.TXT: 53 clusters of 512 bytes.
constexpr std::size_t kOtherSize = 53 * 512;

const CopyDamage kCopyDamages[] = {
    // OTHER.TXT's chain cut to its first cluster in copy 0 only.
    {"ChainCutInTheFirstCopy",
     [](const FatImage& image) {
         image.SetFatEntryIn(0, 0, image.Clusters("OTHER.TXT")[0], 0xFFF);
     }},
    {"ChainCutInTheSecondCopy",
     [](const FatImage& image) {
         image.SetFatEntryIn(0, 1, image.Clusters("OTHER.TXT")[0], 0xFFF);
     }},
    // One byte: the high bits of copy 0's media entry, which a checker judges a copy by.
    {"MediaEntryOfTheFirstCopy",
     [](const FatImage& image) {
         std::string bytes = image.Bytes();
         bytes[image.LayoutOf().fatStart + 1] = static_cast<char>(0xF0);
         image.SetBytes(bytes);
     }},
};

class CopiesDiffer : public OtherFileBeside, public ::testing::WithParamInterface<CopyDamage> {
  protected:
    void SetUp() override {
        OtherFileBeside::SetUp();
        if (!IsSkipped()) {
            Make(FatKind::Fat12, kConfigBefore, Pattern('o', kOtherSize));
            ASSERT_EQ(image_->Clusters("OTHER.TXT").size(), 53u);
        }
    }
};

TEST_P(CopiesDiffer, TheDriveIsRefusedAndNoCopyIsWritten) {
    const std::string good = image_->Bytes();
    GetParam().apply(*image_);
    const std::string bad = image_->Bytes();
    ASSERT_NE(bad, good);
    const std::string checked = image_->Check();
    ASSERT_NE(checked.find("FATs differ"), std::string::npos) << checked;

    // The preview, first, writes nothing.
    std::string output;
    const ChildEnd preview = RunPreview(root_, output);
    EXPECT_TRUE(image_->Bytes() == bad) << "the preview wrote the image";

    // Refused as a drive that cannot be read (0: not installed) or as a CONFIG.SYS that
    // cannot be read (30).
    const ChildEnd end = RunXjmaint(root_);
    EXPECT_TRUE(end.Status(0) || end.Status(30)) << end.Describe();
    EXPECT_TRUE(image_->Bytes() == bad) << "the image was written";
    if (end.Status(0)) {
        EXPECT_FALSE(root_.Exists("classes.ini")) << "exit 0 with the drive serviced";
    }
    const std::string after = image_->Check();
    EXPECT_EQ(after, checked);
    EXPECT_EQ(after.find("Both FATs appear to be corrupt"), std::string::npos) << after;

    // The preview foresaw the run.
    if (end.Status(30)) {
        EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find("A run would exit  30"), std::string::npos) << output;
    } else {
        EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find("drives/C cannot be read: the copies of its file allocation table "
                              "differ"),
                  std::string::npos)
            << output;
    }

    ExpectServicedWhenGood(good);
    EXPECT_EQ(image_->Type("OTHER.TXT"), Pattern('o', kOtherSize));
}

INSTANTIATE_TEST_SUITE_P(Damages, CopiesDiffer, ::testing::ValuesIn(kCopyDamages),
                         [](const ::testing::TestParamInfo<CopyDamage>& info) {
                             return std::string(info.param.name);
                         });

// What a replace interrupted between the table's two copies leaves: the lowest free cluster
// free in copy 0, which the run reads values from, and in use in copy 1, in no file. It is never
// given out, each copy keeps its own entry for it, and the run goes through; but CONFIG.SYS's own
// chain reaching such an entry is damage, and the replace is refused before it writes.
TEST_F(OtherFileBeside, AClusterInDoubtIsNeverGivenOutNorFollowed) {
    Make(FatKind::Fat12, kConfigBefore, Pattern('o', 512));
    std::uint32_t doubtful = 2;
    while (image_->FatEntry(0, 0, doubtful) != 0) {
        ++doubtful;
    }
    image_->SetFatEntryIn(0, 1, doubtful, 0xFFF);
    const std::string good = image_->Bytes();

    const ChildEnd end = RunXjmaint(root_);
    ASSERT_TRUE(end.Status(0)) << end.Describe();
    EXPECT_NE(image_->Type("CONFIG.SYS").find("D:\\ZEDUDA\\NETPROG"), std::string::npos);
    const std::vector<std::uint32_t> chain = image_->Clusters("CONFIG.SYS");
    EXPECT_EQ(std::find(chain.begin(), chain.end(), doubtful), chain.end());
    EXPECT_EQ(image_->FatEntry(0, 0, doubtful), 0u);
    EXPECT_EQ(image_->FatEntry(0, 1, doubtful), 0xFFFu);
    const std::string said = image_->Check();
    EXPECT_TRUE(OnlyLostClusters(said, image_->OwnersOf())) << said;

    // The same doubt on CONFIG.SYS's last cluster, free in copy 1.
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    image_->SetBytes(good);
    image_->SetFatEntryIn(0, 1, image_->Clusters("CONFIG.SYS").back(), 0);
    const std::string bad = image_->Bytes();
    const ChildEnd refused = RunXjmaint(root_);
    EXPECT_TRUE(refused.Status(29)) << refused.Describe();
    EXPECT_TRUE(image_->Bytes() == bad) << "the image was written";
}

// A CONFIG.SYS of several clusters of 512 bytes whose SET HELP lacks the product.
std::string ConfigOfClusters(int clusters) {
    std::string text = "REM boot configuration\r\n";
    for (int i = 0; text.size() < static_cast<std::size_t>(clusters - 1) * 512 + 100; ++i) {
        text += "REM line " + std::to_string(i) + " of a long configuration file\r\n";
    }
    return text + "SET HELP=C:\\HELP;\r\n";
}

// Chains that share clusters, set in both copies: freeing CONFIG.SYS's old chain would free
// clusters that OTHER.TXT holds, so the replace fails before it writes.
struct CrossLink {
    const char* name;
    void (*apply)(const FatImage& image, const std::vector<std::uint32_t>& config,
                  const std::vector<std::uint32_t>& other);
};

void PrintTo(const CrossLink& link, std::ostream* os) {
    *os << link.name;
}

const CrossLink kCrossLinks[] = {
    // OTHER.TXT's last cluster leads on into CONFIG.SYS's second.
    {"AnotherChainRunsIntoConfigSys",
     [](const FatImage& image, const std::vector<std::uint32_t>& config,
        const std::vector<std::uint32_t>& other) {
         image.SetFatEntry(0, other.back(), config[1]);
     }},
    // The two files' last clusters swapped, so that CONFIG.SYS lies in two pieces with
    // OTHER.TXT's first between them; that one then leads on into CONFIG.SYS's second.
    {"AChainBetweenConfigSysPiecesRunsIntoIt",
     [](const FatImage& image, const std::vector<std::uint32_t>& config,
        const std::vector<std::uint32_t>& other) {
         constexpr std::uint32_t kEnd = 0xFFF;
         image.SetFatEntry(0, config[1], other[2]);
         image.SetFatEntry(0, other[2], kEnd);
         image.SetFatEntry(0, other[1], config[2]);
         image.SetFatEntry(0, config[2], kEnd);
         image.SetFatEntry(0, other[0], config[1]);
     }},
    // CONFIG.SYS's last cluster leads on into OTHER.TXT's second: its chain runs on through
    // the other file's tail.
    {"ConfigSysRunsIntoAnotherChain",
     [](const FatImage& image, const std::vector<std::uint32_t>& config,
        const std::vector<std::uint32_t>& other) {
         image.SetFatEntry(0, config.back(), other[1]);
     }},
};

class CrossLinked : public OtherFileBeside, public ::testing::WithParamInterface<CrossLink> {};

TEST_P(CrossLinked, TheReplaceFailsAndWritesNothing) {
    Make(FatKind::Fat12, ConfigOfClusters(3), Pattern('o', 3 * 512));
    const std::vector<std::uint32_t> config = image_->Clusters("CONFIG.SYS");
    const std::vector<std::uint32_t> other = image_->Clusters("OTHER.TXT");
    ASSERT_EQ(config.size(), 3u);
    ASSERT_EQ(other.size(), 3u);
    const std::string good = image_->Bytes();
    GetParam().apply(*image_, config, other);
    const std::string bad = image_->Bytes();
    ASSERT_NE(bad, good);

    std::string output;
    const ChildEnd preview = RunPreview(root_, output);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("A run would exit  29"), std::string::npos) << output;
    EXPECT_TRUE(image_->Bytes() == bad) << "the preview wrote the image";
    const ChildEnd end = RunXjmaint(root_);
    EXPECT_TRUE(end.Status(29)) << end.Describe();
    EXPECT_TRUE(image_->Bytes() == bad) << "the image was written";

    ExpectServicedWhenGood(good);
    EXPECT_EQ(image_->Type("OTHER.TXT"), Pattern('o', 3 * 512));
}

INSTANTIATE_TEST_SUITE_P(Links, CrossLinked, ::testing::ValuesIn(kCrossLinks),
                         [](const ::testing::TestParamInfo<CrossLink>& info) {
                             return std::string(info.param.name);
                         });

// A chain of no file at the far end of the table, its last entry, that runs on into
// CONFIG.SYS's: the search for chains that share clusters reads the table to its end (on
// FAT32 here, past the first of the stretches it reads at once).
class StrayLink : public OtherFileBeside, public ::testing::WithParamInterface<FatKind> {};

TEST_P(StrayLink, AtTheEndOfTheTableFailsTheReplaceUnwritten) {
    Make(GetParam(), ConfigOfClusters(3), Pattern('o', 512));
    const FatImage::Layout l = image_->LayoutOf();
    const std::vector<std::uint32_t> config = image_->Clusters("CONFIG.SYS");
    ASSERT_FALSE(config.empty());
    const auto last =
        static_cast<std::uint32_t>((image_->Size() - l.dataStart) / l.clusterSize) + 1;
    if (l.bits == 32) {
        ASSERT_GT(std::uint64_t{last} * 4, 48u * 1024) << "meant to lie past the first stretch";
    }
    ASSERT_EQ(image_->FatEntry(0, 0, last), 0u) << "the last cluster is meant to be free";
    const std::string good = image_->Bytes();
    image_->SetFatEntry(0, last, config.back());
    const std::string bad = image_->Bytes();

    std::string output;
    const ChildEnd preview = RunPreview(root_, output);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("A run would exit  29"), std::string::npos) << output;
    const ChildEnd end = RunXjmaint(root_);
    EXPECT_TRUE(end.Status(29)) << end.Describe();
    EXPECT_TRUE(image_->Bytes() == bad) << "the image was written";

    ExpectServicedWhenGood(good);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StrayLink,
                         ::testing::Values(FatKind::Fat12, FatKind::Fat16, FatKind::Fat32),
                         [](const ::testing::TestParamInfo<FatKind>& info) {
                             return std::string(NameOf(info.param));
                         });

} // namespace
