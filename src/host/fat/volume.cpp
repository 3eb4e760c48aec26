// SPDX-License-Identifier: MIT
// The volume: which part of the image it is (the whole file, or a partition of an MBR disk),
// its layout from the boot sector, and the window of the image it may touch. A boot sector is
// believed only when every field that the layout rests on makes sense and the layout fits
// the window; a partition table only when its entries fit the disk and keep apart.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"

namespace sim::fat {
namespace {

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
std::uint32_t ChooseCopies(Volume& v, const unsigned char* b) {
    v.firstCopy = 0;
    v.copiesUsed = v.fatCopies;
    const std::uint32_t flags = Le16(b + kExtendedFlags);
    if (v.width->bits == 32 && (flags & kMirroringOff) != 0) {
        v.firstCopy = flags & kActiveCopyMask;
        v.copiesUsed = 1;
        if (v.firstCopy >= v.fatCopies) {
            return ERROR_READ_FAULT;
        }
    }
    return NO_ERROR;
}

std::uint32_t Layout(Volume& v, const unsigned char* b) {
    if (!LooksLikeBootSector(b)) {
        return ERROR_READ_FAULT;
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
    if (total <= dataSector || total * v.sectorSize > v.disk.length) {
        return ERROR_READ_FAULT;
    }
    v.disk.length = total * v.sectorSize;
    const std::uint64_t count = (total - dataSector) / b[kSectorsPerCluster];
    if (count == 0 || count > 0x0FFFFFF5) {
        return ERROR_READ_FAULT;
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
        return ERROR_READ_FAULT;
    }
    if (fat32) {
        v.rootCluster = Le32(b + kRootCluster);
        if (v.rootCluster < 2 || v.rootCluster > v.clusters + 1) {
            return ERROR_READ_FAULT;
        }
        const std::uint32_t info = Le16(b + kInfoSector);
        v.infoSector = info != 0 && info < reserved ? info : 0;
    }
    const std::uint32_t rc = ChooseCopies(v, b);
    // The boot sector's own "dirty" flag, where the systems that keep one keep it.
    return rc == NO_ERROR && (b[v.width->dirtyFlag] & 0x01) != 0 ? ERROR_READ_FAULT : rc;
}

// The window of a disk's partition: the numbered entry, or the first of a FAT type. A table
// whose entries leave the disk, cover its own sector or overlap another's is refused whole:
// which of them is right cannot be known, and writing by a wrong one destroys another's data.
std::uint32_t PartitionWindow(const unsigned char* mbr, std::uint64_t diskBytes, int partition,
                              Disk& disk) {
    std::uint64_t begins[kPartitionEntries] = {};
    std::uint64_t ends[kPartitionEntries] = {};
    int used = 0;
    bool chosen = false;
    for (int i = 0; i < kPartitionEntries; ++i) {
        const unsigned char* e = mbr + kPartitionTable + kPartitionEntrySize * i;
        const std::uint64_t first = Le32(e + kPartitionStart);
        const std::uint64_t length = Le32(e + kPartitionLength);
        if (e[kPartitionType] == 0 || length == 0) {
            continue; // an empty entry
        }
        const std::uint64_t begin = first * kMbrSectorSize;
        const std::uint64_t end = begin + length * kMbrSectorSize;
        if (first == 0 || end > diskBytes) {
            return ERROR_READ_FAULT;
        }
        for (int j = 0; j < used; ++j) {
            if (begin < ends[j] && begins[j] < end) {
                return ERROR_READ_FAULT;
            }
        }
        begins[used] = begin;
        ends[used] = end;
        ++used;
        if (!chosen && (partition == 0 || partition == i + 1) &&
            FatPartitionType(e[kPartitionType])) {
            disk.start = begin;
            disk.length = end - begin;
            chosen = true;
        }
    }
    return chosen ? NO_ERROR : ERROR_READ_FAULT;
}

} // namespace

Entry RootEntry(const Volume& volume) {
    Entry root;
    root.directory = true;
    root.start = volume.rootCluster; // 0 on FAT12 and FAT16: the fixed region
    return root;
}

std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out) {
    Volume v;
    v.partition = partition;
    v.disk.image = std::move(image);
    v.disk.length = v.disk.image->st.size;
    unsigned char boot[kBootSectorSize];
    std::uint32_t rc = ReadDisk(v.disk, 0, boot, kBootSectorSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    // A boot sector and an MBR both end in 0x55 0xAA: only the fields tell them apart.
    if (partition != 0 || !LooksLikeBootSector(boot)) {
        if (boot[kSignature] != 0x55 || boot[kSignature + 1] != 0xAA) {
            return ERROR_READ_FAULT;
        }
        rc = PartitionWindow(boot, v.disk.length, partition, v.disk);
        if (rc == NO_ERROR) {
            rc = ReadDisk(v.disk, 0, boot, kBootSectorSize);
        }
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    rc = Layout(v, boot);
    // The table's second entry holds its "clean" bit on FAT16 and FAT32: clear, the volume was
    // not cleanly unmounted, and its table may not say what its files hold. Reading it also
    // compares the copies' first piece (all of FAT12's table) before anything is believed.
    std::uint32_t second = 0;
    if (rc == NO_ERROR) {
        rc = TableEntry(v, 1, second);
    }
    if (rc == NO_ERROR && v.width->cleanBit != 0 && (second & v.width->cleanBit) == 0) {
        rc = ERROR_READ_FAULT;
    }
    if (rc == NO_ERROR) {
        out = std::move(v);
    }
    return rc;
}

} // namespace sim::fat
