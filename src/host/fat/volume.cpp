// SPDX-License-Identifier: MIT
// The volume: which part of the image it is (the whole file, or a primary or logical partition
// of an MBR disk), its layout from the boot sector, and the window of the image it may touch.
// A boot sector is believed only when every field that the layout rests on makes sense and the
// layout fits the window; a partition table only when its entries and its chain of logical
// partitions fit the disk and keep apart.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::fat {
namespace {

// Refuses the volume, saying why.
std::uint32_t Fault(DriveFault& why, DriveFault what) {
    why = what;
    return ERROR_READ_FAULT;
}

bool PowerOfTwo(std::uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

bool FatPartitionType(unsigned type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
           type == 0x0E;
}

std::uint64_t TotalSectors(const unsigned char* b) {
    return Le16(b + kTotalSectors16) != 0 ? Le16(b + kTotalSectors16) : Le32(b + kTotalSectors32);
}

std::uint64_t TableSectors(const unsigned char* b) {
    return Le16(b + kTableSectors16) != 0 ? Le16(b + kTableSectors16) : Le32(b + kTableSectors32);
}

// The fields of a boot sector that a layout can be built on: a jump, sizes that exist, at
// least one table.
bool LooksLikeBootSector(const unsigned char* b) {
    const std::uint32_t sector = Le16(b + kBytesPerSector);
    const unsigned media = b[kMedia];
    return (b[kJump] == 0xEB || b[kJump] == 0xE9) &&
           (sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) &&
           PowerOfTwo(b[kSectorsPerCluster]) && Le16(b + kReservedSectors) != 0 &&
           b[kTableCount] != 0 && (media == 0xF0 || media >= 0xF8) && TotalSectors(b) != 0 &&
           TableSectors(b) != 0;
}

// Which copies are the table: all of them, or with FAT32's mirroring off the active one.
std::uint32_t ChooseCopies(Volume& v, const unsigned char* b, DriveFault& why) {
    v.firstCopy = 0;
    v.copiesUsed = v.fatCopies;
    const std::uint32_t flags = Le16(b + kExtendedFlags);
    if (v.width->bits == 32 && (flags & kMirroringOff) != 0) {
        v.firstCopy = flags & kActiveCopyMask;
        v.copiesUsed = 1;
        if (v.firstCopy >= v.fatCopies) {
            return Fault(why, DriveFault::BadBootSector);
        }
    }
    return NO_ERROR;
}

// A volume larger than its window is Truncated here: the caller knows whether the window is
// a partition's.
std::uint32_t Layout(Volume& v, const unsigned char* b, DriveFault& why) {
    if (!LooksLikeBootSector(b)) {
        return Fault(why, DriveFault::NotFat);
    }
    v.sectorSize = Le16(b + kBytesPerSector);
    v.clusterSize = v.sectorSize * b[kSectorsPerCluster];
    v.fatCopies = b[kTableCount];
    const std::uint64_t reserved = Le16(b + kReservedSectors);
    const std::uint32_t rootEntries = Le16(b + kRootEntries);
    const std::uint64_t total = TotalSectors(b);
    const bool smallTable = Le16(b + kTableSectors16) != 0;
    const std::uint64_t fatSectors = TableSectors(b);
    v.rootBytes = rootEntries * kEntrySize;
    const std::uint64_t rootSectors = (v.rootBytes + v.sectorSize - 1) / v.sectorSize;
    const std::uint64_t dataSector = reserved + v.fatCopies * fatSectors + rootSectors;
    // No data, or a volume larger than its partition (or the image): what lies past the end
    // is another's.
    if (total <= dataSector) {
        return Fault(why, DriveFault::BadBootSector);
    }
    if (total * v.sectorSize > v.disk.length) {
        return Fault(why, DriveFault::Truncated);
    }
    v.disk.length = total * v.sectorSize;
    const std::uint64_t count = (total - dataSector) / b[kSectorsPerCluster];
    if (count == 0 || count > 0x0FFFFFF5) {
        return Fault(why, DriveFault::BadBootSector);
    }
    v.clusters = static_cast<std::uint32_t>(count);
    v.width = &WidthFor(count);
    v.fatStart = reserved * v.sectorSize;
    v.fatBytes = fatSectors * v.sectorSize;
    v.rootStart = v.fatStart + v.fatCopies * v.fatBytes;
    v.dataStart = dataSector * v.sectorSize;
    // The table must hold every cluster; FAT32 has no fixed root and a 32-bit table size.
    const bool fat32 = !v.width->fixedRoot;
    if (v.fatBytes * 8 / static_cast<unsigned>(v.width->bits) < count + 2 || fat32 == smallTable ||
        fat32 != (rootEntries == 0)) {
        return Fault(why, DriveFault::BadBootSector);
    }
    if (fat32) {
        v.rootCluster = Le32(b + kRootCluster);
        if (v.rootCluster < 2 || v.rootCluster > v.clusters + 1) {
            return Fault(why, DriveFault::BadBootSector);
        }
        const std::uint32_t info = Le16(b + kInfoSector);
        v.infoSector = info != 0 && info < reserved ? info : 0;
    }
    const std::uint32_t rc = ChooseCopies(v, b, why);
    // The boot sector's own "dirty" flag, where the systems that keep one keep it.
    return rc == NO_ERROR && (b[v.width->dirtyFlag] & 0x01) != 0 ? Fault(why, DriveFault::Dirty)
                                                                 : rc;
}

// A partition of a disk: its number (1 to 4 the MBR's entries, 5 on the logical ones in the
// order of their chain) and its bytes in the image.
struct Partition {
    std::int64_t number = 0;
    unsigned type = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

bool ExtendedPartitionType(unsigned type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// A FAT type with the "hidden" bit: served when named, never taken as the first of a FAT type.
bool HiddenFatPartitionType(unsigned type) {
    return (type & 0x10) != 0 && type < 0x20 && FatPartitionType(type & ~0x10u);
}

bool EmptyEntry(const unsigned char* e) {
    return e[kPartitionType] == 0 || Le32(e + kPartitionLength) == 0;
}

// Whether any two of the ranges overlap.
bool AnyOverlap(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return true;
        }
    }
    return false;
}

// The logical partitions of one extended partition, numbered on from next. Each EBR is read
// once: one met again is a loop, however long, so the walk ends on the disk's own bounds.
// A link or a partition outside the extended partition, or a partition over another or over
// an EBR, refuses the disk: the numbers after it, and the bytes it may hold, cannot be known.
std::uint32_t WalkChain(Disk& whole, const Partition& extended, std::uint32_t unit,
                        std::int64_t& next, std::vector<Partition>& out, DriveFault& why) {
    std::set<std::uint64_t> seen;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    for (std::uint64_t ebr = extended.begin;;) {
        if (!seen.insert(ebr).second || ebr + unit > extended.end) {
            return Fault(why, DriveFault::LogicalChain);
        }
        unsigned char sector[kBootSectorSize];
        const std::uint32_t rc = ReadDisk(whole, ebr, sector, kBootSectorSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (sector[kSignature] != 0x55 || sector[kSignature + 1] != 0xAA) {
            return Fault(why, DriveFault::LogicalChain);
        }
        taken.emplace_back(ebr, ebr + unit);
        const unsigned char* logical =
            sector + kPartitionTable + kPartitionEntrySize * kLogicalEntry;
        if (!EmptyEntry(logical)) {
            const std::uint64_t first = Le32(logical + kPartitionStart);
            const std::uint64_t begin = ebr + first * unit;
            const std::uint64_t end =
                begin + Le32(logical + kPartitionLength) * std::uint64_t{unit};
            if (first == 0 || end > extended.end ||
                ExtendedPartitionType(logical[kPartitionType])) {
                return Fault(why, DriveFault::LogicalChain);
            }
            out.push_back({next++, logical[kPartitionType], begin, end});
            taken.emplace_back(begin, end);
        }
        const unsigned char* link = sector + kPartitionTable + kPartitionEntrySize * kNextEntry;
        if (EmptyEntry(link)) {
            break;
        }
        if (!ExtendedPartitionType(link[kPartitionType])) {
            return Fault(why, DriveFault::LogicalChain);
        }
        ebr = extended.begin + Le32(link + kPartitionStart) * std::uint64_t{unit};
    }
    return AnyOverlap(taken) ? Fault(why, DriveFault::LogicalChain) : NO_ERROR;
}

// The partitions of a disk whose starts and lengths count sectors of unit bytes. A table whose
// entries leave the disk, cover its own sector or overlap another's is refused whole: which of
// them is right cannot be known, and writing by a wrong one destroys another's data.
std::uint32_t ReadPartitions(Disk& whole, const unsigned char* mbr, std::uint32_t unit,
                             std::vector<Partition>& out, DriveFault& why) {
    out.clear();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (int i = 0; i < kPartitionEntries; ++i) {
        const unsigned char* e = mbr + kPartitionTable + kPartitionEntrySize * i;
        if (EmptyEntry(e)) {
            continue;
        }
        const std::uint64_t first = Le32(e + kPartitionStart);
        const std::uint64_t begin = first * unit;
        const std::uint64_t end = begin + Le32(e + kPartitionLength) * std::uint64_t{unit};
        if (first == 0 || end > whole.length) {
            return Fault(why, DriveFault::PartitionsOverlap);
        }
        out.push_back({i + 1, e[kPartitionType], begin, end});
        ranges.emplace_back(begin, end);
    }
    if (AnyOverlap(ranges)) {
        return Fault(why, DriveFault::PartitionsOverlap);
    }
    std::int64_t next = kFirstLogicalNumber;
    for (std::size_t i = 0, primaries = out.size(); i < primaries; ++i) {
        if (ExtendedPartitionType(out[i].type)) {
            const Partition extended = out[i];
            const std::uint32_t rc = WalkChain(whole, extended, unit, next, out, why);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
    }
    return NO_ERROR;
}

// The first sectors of partitions that the choice of the disk's sector size read, by their
// place in the image: the chosen partition's boot sector is not read again.
struct Probed {
    std::uint64_t at = 0;
    std::array<unsigned char, kBootSectorSize> bytes{};
};

// Whether a partition of a FAT type, hidden or not, begins with a boot sector that a disk of
// sectors of unit bytes can hold: on a disk of 4096-byte sectors, a volume's are 4096 too.
std::uint32_t AnyVolume(Disk& whole, const std::vector<Partition>& partitions, std::uint32_t unit,
                        bool& any, std::vector<Probed>& probed) {
    any = false;
    for (const Partition& p : partitions) {
        if ((!FatPartitionType(p.type) && !HiddenFatPartitionType(p.type)) ||
            p.end - p.begin < kBootSectorSize) {
            continue;
        }
        Probed& read = probed.emplace_back();
        read.at = p.begin;
        const unsigned char* boot = read.bytes.data();
        const std::uint32_t rc = ReadDisk(whole, p.begin, read.bytes.data(), kBootSectorSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (LooksLikeBootSector(boot) &&
            (unit == kMbrSectorSize || Le16(boot + kBytesPerSector) == unit)) {
            any = true;
            return NO_ERROR;
        }
    }
    return NO_ERROR;
}

// The disk's partitions, read in its own logical sectors. The MBR does not say their size, so
// the disk says it: the table is read both ways, and the reading under which the table holds
// and a FAT partition begins with a boot sector is the disk's. Where both readings find one,
// which is right cannot be known and the disk is refused; where neither does, the sectors are
// 512 bytes, as on most disks. Every drive on one disk decides alike, whichever it names.
std::uint32_t DiskPartitions(Disk& whole, const unsigned char* mbr, std::vector<Partition>& out,
                             std::uint32_t& unit, DriveFault& why, std::vector<Probed>& probed) {
    std::vector<Partition> small;
    std::vector<Partition> large;
    bool inSmall = false;
    bool inLarge = false;
    DriveFault smallWhy = DriveFault::None;
    DriveFault largeWhy = DriveFault::None;
    const std::uint32_t smallRc = ReadPartitions(whole, mbr, kMbrSectorSize, small, smallWhy);
    std::uint32_t rc =
        smallRc == NO_ERROR ? AnyVolume(whole, small, kMbrSectorSize, inSmall, probed) : NO_ERROR;
    if (rc == NO_ERROR &&
        ReadPartitions(whole, mbr, kLargeSectorSize, large, largeWhy) == NO_ERROR) {
        rc = AnyVolume(whole, large, kLargeSectorSize, inLarge, probed);
    }
    if (rc != NO_ERROR || (inSmall && inLarge)) {
        return rc != NO_ERROR ? rc : Fault(why, DriveFault::SectorSizeUnknown);
    }
    unit = inLarge ? kLargeSectorSize : kMbrSectorSize;
    out = inLarge ? std::move(large) : std::move(small);
    why = inLarge ? DriveFault::None : smallWhy;
    return inLarge ? NO_ERROR : smallRc;
}

PartitionFacts FactsOf(const Partition& p, std::uint32_t unit) {
    return {static_cast<int>(p.number), p.type, p.begin / unit, (p.end - p.begin) / unit};
}

// The window of a disk's partition: the numbered one (primary or logical, of a FAT type, hidden
// or not), or, for 0, the first primary of a visible FAT type.
std::uint32_t PartitionWindow(const unsigned char* mbr, int partition, Disk& disk,
                              std::uint32_t& unit, DriveFault& why, DriveSource& source,
                              std::vector<Probed>& probed) {
    std::vector<Partition> partitions;
    const std::uint32_t rc = DiskPartitions(disk, mbr, partitions, unit, why, probed);
    if (rc != NO_ERROR) {
        return rc;
    }
    source.diskSectorSize = unit;
    for (const Partition& p : partitions) {
        if (partition == 0 && HiddenFatPartitionType(p.type)) {
            source.hiddenPassedOver.push_back(FactsOf(p, unit));
        }
    }
    for (const Partition& p : partitions) {
        const bool chosen = partition == 0
                                ? p.number <= kPartitionEntries && FatPartitionType(p.type)
                                : p.number == partition &&
                                      (FatPartitionType(p.type) || HiddenFatPartitionType(p.type));
        if (chosen) {
            disk.start = p.begin;
            disk.length = p.end - p.begin;
            source.partition = FactsOf(p, unit);
            return NO_ERROR;
        }
    }
    const auto numbered = [&](auto test) {
        return std::any_of(partitions.begin(), partitions.end(), test);
    };
    if (partition < 0) {
        return Fault(why, DriveFault::PartitionValue);
    }
    if (partition == 0) {
        return Fault(why, numbered([](const Partition& p) {
                         return p.number <= kPartitionEntries && HiddenFatPartitionType(p.type);
                     })
                              ? DriveFault::HiddenNotNamed
                              : DriveFault::NoFatPartition);
    }
    return Fault(why, numbered([&](const Partition& p) { return p.number == partition; })
                          ? DriveFault::NotFatPartition
                          : DriveFault::NoSuchPartition);
}

bool Starts(const unsigned char* bytes, std::string_view magic, std::size_t at = 0) {
    return std::memcmp(bytes + at, magic.data(), magic.size()) == 0;
}

// What a file that is neither a FAT volume nor an MBR disk is, by its first bytes, for the
// preview to say what to do with it: uncompress it, or convert it to a raw image.
void NameFormat(const unsigned char* b, DriveTrouble& why) {
    static constexpr struct {
        std::string_view magic;
        std::size_t at;
        DriveFault fault;
        const char* format;
    } kFormats[] = {
        {"\x1F\x8B", 0, DriveFault::Compressed, "gzip"},
        {{"\xFD"
          "7zXZ\0",
          6},
         0,
         DriveFault::Compressed,
         "xz"},
        {"\x28\xB5\x2F\xFD", 0, DriveFault::Compressed, "zstd"},
        {"BZh", 0, DriveFault::Compressed, "bzip2"},
        {"QFI\xFB", 0, DriveFault::Container, "qcow2"},
        {"\x7F\x10\xDA\xBE", 0x40, DriveFault::Container, "VDI"},
        {"KDMV", 0, DriveFault::Container, "VMDK"},
        {"# Disk DescriptorFile", 0, DriveFault::Container, "VMDK"},
        {"vhdxfile", 0, DriveFault::Container, "VHDX"},
        {"conectix", 0, DriveFault::Container, "VHD"},
    };
    for (const auto& f : kFormats) {
        if (Starts(b, f.magic, f.at)) {
            why.fault = f.fault;
            why.format = f.format;
            return;
        }
    }
}

// Whether an MBR is a GPT disk's protective one.
bool ProtectiveMbr(const unsigned char* mbr) {
    for (int i = 0; i < kPartitionEntries; ++i) {
        if (mbr[kPartitionTable + kPartitionEntrySize * i + kPartitionType] == 0xEE) {
            return true;
        }
    }
    return false;
}

} // namespace

Entry RootEntry(const Volume& volume) {
    Entry root;
    root.directory = true;
    root.start = volume.rootCluster; // 0 on FAT12 and FAT16: the fixed region
    return root;
}

std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out) {
    DriveTrouble why;
    DriveSource source;
    return OpenVolume(std::move(image), partition, out, why, source);
}

bool SameLayout(const Volume& a, const Volume& b) {
    return a.disk.start == b.disk.start && a.disk.length == b.disk.length && a.width == b.width &&
           a.sectorSize == b.sectorSize && a.clusterSize == b.clusterSize &&
           a.fatCopies == b.fatCopies && a.firstCopy == b.firstCopy &&
           a.copiesUsed == b.copiesUsed && a.fatStart == b.fatStart && a.fatBytes == b.fatBytes &&
           a.rootStart == b.rootStart && a.rootBytes == b.rootBytes && a.dataStart == b.dataStart &&
           a.clusters == b.clusters && a.rootCluster == b.rootCluster &&
           a.infoSector == b.infoSector;
}

std::uint32_t Refresh(Volume& volume, bool& changed) {
    changed = false;
    Volume fresh;
    const std::uint32_t rc = OpenVolume(volume.disk.image, volume.partition, fresh);
    if (rc != NO_ERROR) {
        // Nothing kept is believed any longer.
        volume.table.clear();
        volume.doubtful.clear();
        volume.directories.clear();
        volume.fixedRoot.clear();
        volume.found.clear();
        volume.files.clear();
        return rc;
    }
    changed = !SameLayout(volume, fresh);
    volume = std::move(fresh);
    return NO_ERROR;
}

namespace {

std::uint32_t Open(std::shared_ptr<Image> image, int partition, Volume& out, DriveTrouble& why,
                   DriveSource& source) {
    why = {};
    why.partition = partition;
    Volume v;
    v.partition = partition;
    v.disk.image = std::move(image);
    v.disk.length = v.disk.image->size;
    unsigned char boot[kBootSectorSize];
    std::uint32_t unit = kMbrSectorSize; // of the disk; a bare volume's sectors are its own
    std::uint32_t rc = NO_ERROR;
    std::string& opening = v.disk.image->opening;
    if (opening.size() == kBootSectorSize) {
        std::memcpy(boot, opening.data(), kBootSectorSize);
    } else {
        rc = ReadDisk(v.disk, 0, boot, kBootSectorSize);
    }
    opening.clear();
    if (rc != NO_ERROR) {
        why.fault = v.disk.length < kBootSectorSize ? DriveFault::NotFat : DriveFault::HostError;
        why.status = rc;
        return rc;
    }
    // A boot sector and an MBR both end in 0x55 0xAA: only the fields tell them apart.
    const bool partitioned = partition != 0 || !LooksLikeBootSector(boot);
    if (partitioned) {
        if (boot[kSignature] != 0x55 || boot[kSignature + 1] != 0xAA) {
            why.fault = DriveFault::NotFat;
            return ERROR_READ_FAULT;
        }
        const bool gpt = ProtectiveMbr(boot);
        std::vector<Probed> probed;
        rc = PartitionWindow(boot, partition, v.disk, unit, why.fault, source, probed);
        const auto chosen = std::find_if(probed.begin(), probed.end(),
                                         [&](const Probed& p) { return p.at == v.disk.start; });
        if (rc == NO_ERROR && chosen != probed.end()) {
            std::memcpy(boot, chosen->bytes.data(), kBootSectorSize);
        } else if (rc == NO_ERROR) {
            rc = ReadDisk(v.disk, 0, boot, kBootSectorSize);
        }
        if (rc != NO_ERROR) {
            why.fault = gpt                             ? DriveFault::Gpt
                        : why.fault == DriveFault::None ? DriveFault::HostError
                                                        : why.fault;
            why.status = rc;
            return rc;
        }
    }
    rc = Layout(v, boot, why.fault);
    if (rc == NO_ERROR || why.fault == DriveFault::Dirty) {
        source.fatBits = v.width->bits;
        source.clusterSize = v.clusterSize;
        source.dirty = why.fault == DriveFault::Dirty;
    }
    if (why.fault == DriveFault::Truncated && partitioned) {
        why.fault = DriveFault::VolumeLargerThanPartition;
    }
    // A volume's sector is never smaller than its disk's.
    if (rc == NO_ERROR && v.sectorSize < unit) {
        rc = Fault(why.fault, DriveFault::BadBootSector);
    }
    // The table's second entry holds its "clean" bit on FAT16 and FAT32: clear, the volume was
    // not cleanly unmounted, and its table may not say what its files hold. Reading it also
    // compares the copies' first piece (all of FAT12's table) before anything is believed.
    std::uint32_t second = 0;
    if (rc == NO_ERROR) {
        rc = TableEntry(v, 1, second);
        why.fault = rc == ERROR_READ_FAULT ? DriveFault::CopiesDiffer : DriveFault::HostError;
    }
    if (rc == NO_ERROR && v.width->cleanBit != 0 && (second & v.width->cleanBit) == 0) {
        rc = Fault(why.fault, DriveFault::Dirty);
        source.dirty = true;
    }
    if (rc == NO_ERROR) {
        why.fault = DriveFault::None;
        out = std::move(v);
    }
    why.status = rc;
    return rc;
}

} // namespace

std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out,
                         DriveTrouble& why, DriveSource& source) {
    Disk whole{image, 0, image->size};
    const std::uint32_t rc = Open(std::move(image), partition, out, why, source);
    if (rc == NO_ERROR) {
        return rc;
    }
    // A file of another format may hold anything after its header, even what looks like a
    // partition table: its header is what tells.
    unsigned char head[kBootSectorSize] = {};
    if (ReadDisk(whole, 0, head,
                 static_cast<std::uint32_t>(
                     std::min<std::uint64_t>(whole.length, kBootSectorSize))) == NO_ERROR) {
        NameFormat(head, why);
    }
    // A [Partitions] value that names nothing is what to mend first, whatever the disk is.
    if (partition < 0) {
        why.fault = DriveFault::PartitionValue;
    }
    return rc;
}

} // namespace sim::fat
