// SPDX-License-Identifier: MIT
// What a run costs an image drive, counted through the seam in process: the bytes it reads
// and writes and its flushes, on each type of volume and on a disk, against the least that its
// edit must read and write, worked out here from the image as the format describes it. A first
// run reads at most 1.5 times the least and no sector more than twice, writes at most 1.25
// times the least and flushes three times; an up-to-date run writes and flushes nothing.
#include "driver/driver.h"
#include "support/fat_image.h"
#include "support/host_internals.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512; // the unit a read of the image is counted in

// What the seam saw of the image file.
struct Counted {
    struct stat image {};
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    int flushes = 0;
    std::map<std::uint64_t, int> sectorReads;

    int MostReadsOfASector() const {
        int most = 0;
        for (const auto& [sector, reads] : sectorReads) {
            most = std::max(most, reads);
        }
        return most;
    }
};
Counted counted;

bool IsImage(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == counted.image.st_dev &&
           st.st_ino == counted.image.st_ino;
}

int CountImage(sim::SeamPoint point, int fd, std::uint64_t offset, std::uint64_t count) {
    if (!IsImage(fd)) {
        return 0;
    }
    switch (point) {
    case sim::SeamPoint::ReadAt:
        counted.read += count;
        for (std::uint64_t s = offset / kSector; count > 0 && s <= (offset + count - 1) / kSector;
             ++s) {
            ++counted.sectorReads[s];
        }
        break;
    case sim::SeamPoint::WriteAt:
        counted.written += count;
        break;
    case sim::SeamPoint::Sync:
        ++counted.flushes;
        break;
    case sim::SeamPoint::TryLock:
    case sim::SeamPoint::StartEngine:
        break;
    }
    return 0;
}

// Counts what one run does to the image at path, the root being the current directory.
Counted CountRun(const std::string& path, int& status) {
    counted = Counted{};
    EXPECT_EQ(::stat(path.c_str(), &counted.image), 0) << path;
    sim::SetSeamHook(CountImage);
    status = RunMaintenance();
    sim::SetSeamHook(nullptr);
    return counted;
}

struct Shape {
    const char* name;
    FatKind kind;
    bool disk; // the volume the first partition of a disk, its table read too
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

// A CONFIG.SYS of a few clusters on the smallest clusters here, as big as real ones are.
std::string Config() {
    std::string text = "REM boot configuration\r\nSET HELP=C:\\HELP;\r\n";
    for (int i = 0; text.size() < 2500; ++i) {
        text += "DEVICE=C:\\DRIVERS\\DRIVER" + std::to_string(i) + ".SYS /OPTION\r\n";
    }
    return text;
}

// The sectors of a copy of the table that hold the clusters' entries.
std::set<std::uint64_t> TableSectors(const FatImage::Layout& l,
                                     const std::vector<std::uint32_t>& clusters) {
    std::set<std::uint64_t> sectors;
    for (const std::uint32_t c : clusters) {
        const std::uint64_t at = l.bits == 12 ? c + c / 2 : std::uint64_t{c} * (l.bits / 8);
        sectors.insert(at / l.sectorSize);
        sectors.insert((at + (l.bits == 12 ? 1 : l.bits / 8 - 1)) / l.sectorSize);
    }
    return sectors;
}

// The least that a run reads and writes, CONFIG.SYS's chain before being before and, where the
// run replaces it, after. Read: the partition table of a disk, the boot sector, the sectors of
// each copy of the table that hold its first entries and the entries of the chains of
// ZORLVL.INI and of CONFIG.SYS, old and new; the root directory as far as the later of the two
// entries (its sectors, or on FAT32 its first cluster, which holds both); the clusters of both
// files; and where a replace frees a chain, one copy of the table, read for chains that run on
// into it. Written: the new clusters, the sectors of each copy of the table that the new chain
// and the old one touch, and the entry's sector.
struct Least {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

Least LeastOf(const FatImage& image, int partition, const std::vector<std::uint32_t>& profile,
              const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& after,
              std::uint64_t entries) {
    const bool replaced = !after.empty();
    const FatImage::Layout l = image.LayoutOf(partition);
    std::set<std::uint64_t> read = TableSectors(l, profile);
    const std::set<std::uint64_t> freed = TableSectors(l, before);
    const std::set<std::uint64_t> taken = TableSectors(l, after);
    read.insert(0);
    read.insert(freed.begin(), freed.end());
    read.insert(taken.begin(), taken.end());
    const std::uint64_t rootStart = l.fatStart + l.fatCopies * l.fatBytes;
    const std::uint64_t directory =
        l.bits == 32
            ? l.clusterSize
            : (entries - (l.base + rootStart) + l.sectorSize - 1) / l.sectorSize * l.sectorSize;
    Least least;
    least.read = (partition != 0 ? kSector : 0) + kSector +
                 read.size() * l.fatCopies * l.sectorSize + directory +
                 (profile.size() + before.size()) * l.clusterSize + (replaced ? l.fatBytes : 0);
    least.written = replaced ? after.size() * l.clusterSize +
                                   (taken.size() + freed.size()) * l.fatCopies * l.sectorSize +
                                   l.sectorSize
                             : 0;
    return least;
}

class ImageCost : public ::testing::TestWithParam<Shape> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-image";
        const Shape& shape = GetParam();
        image_ = shape.disk ? std::make_unique<FatImage>(path_, std::vector<FatKind>{shape.kind})
                            : std::make_unique<FatImage>(path_, shape.kind);
        partition_ = shape.disk ? 1 : 0;
        image_->Put("ZORLVL.INI", kLevelProfile, partition_);
        image_->Put("CONFIG.SYS", Config(), partition_);
        root_.Write(kModulePath, "module");
        root_.Symlink(path_, "drives/C");
    }

    void TearDown() override {
        std::remove(path_.c_str());
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
    int partition_ = 0;
};

TEST_P(ImageCost, AFirstRunMovesLittleMoreThanItsEditAndAnUpToDateRunWritesNothing) {
    const std::vector<std::uint32_t> profile = image_->Clusters("ZORLVL.INI", partition_);
    const std::vector<std::uint32_t> before = image_->Clusters("CONFIG.SYS", partition_);
    const std::uint64_t entries = std::max(image_->EntryOffset("ZORLVL  INI", partition_),
                                           image_->EntryOffset("CONFIG  SYS", partition_)) +
                                  32;
    ASSERT_GE(before.size(), 2u) << "CONFIG.SYS is meant to span clusters";

    const InRoot inRoot(root_);
    int status = -1;
    const Counted first = CountRun(path_, status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(image_->Type("CONFIG.SYS", partition_).find("D:\\ZEDUDA\\NETPROG;"),
              std::string::npos);
    const Least least = LeastOf(*image_, partition_, profile, before,
                                image_->Clusters("CONFIG.SYS", partition_), entries);
    std::printf("%s: read %llu (least %llu), written %llu (least %llu), %d flushes\n",
                GetParam().name, static_cast<unsigned long long>(first.read),
                static_cast<unsigned long long>(least.read),
                static_cast<unsigned long long>(first.written),
                static_cast<unsigned long long>(least.written), first.flushes);
    EXPECT_LE(first.read * 2, least.read * 3) << "read more than 1.5 times the least";
    EXPECT_LE(first.MostReadsOfASector(), 2);
    EXPECT_LE(first.written * 4, least.written * 5) << "wrote more than 1.25 times the least";
    EXPECT_EQ(first.flushes, 3);

    // Up to date: the same reads, less the table's, which no chain to free asks for.
    const std::vector<std::uint32_t> now = image_->Clusters("CONFIG.SYS", partition_);
    const Counted again = CountRun(path_, status);
    EXPECT_EQ(status, 0);
    const Least unchanged = LeastOf(*image_, partition_, profile, now, {}, entries);
    EXPECT_LE(again.read * 2, unchanged.read * 3) << "read more than 1.5 times the least";
    EXPECT_LE(again.MostReadsOfASector(), 2);
    EXPECT_EQ(again.written, 0u);
    EXPECT_EQ(again.flushes, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ImageCost,
                         ::testing::Values(Shape{"Fat12Floppy", FatKind::Fat12, false},
                                           Shape{"Fat16", FatKind::Fat16, false},
                                           Shape{"Fat32", FatKind::Fat32, false},
                                           Shape{"Fat32PartitionOfADisk", FatKind::Fat32, true}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
