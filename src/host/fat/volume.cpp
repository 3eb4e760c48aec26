// SPDX-License-Identifier: MIT
// The volume: which part of the image it is (the whole file, or a partition of an MBR disk),
// its layout from the boot sector, and its bytes. A boot sector is believed only when every
// field that the layout rests on makes sense and the layout fits the image.
#include "host/fat/fat.h"
#include "host/host.h"

namespace sim::fat {
namespace {

constexpr std::uint32_t kBootSize = 512;
constexpr std::size_t kTableAt = 446; // the MBR's four entries, 16 bytes each
constexpr std::uint32_t kMbrSector = 512;

std::uint32_t Le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const unsigned char* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

bool PowerOfTwo(std::uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

bool FatPartitionType(unsigned type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
           type == 0x0E;
}

// The fields of a boot sector that a layout can be built on: a jump, sizes that exist, at
// least one table.
bool LooksLikeBootSector(const unsigned char* b) {
    const std::uint32_t sector = Le16(b + 11);
    const std::uint32_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
    const std::uint32_t fat = Le16(b + 22) != 0 ? Le16(b + 22) : Le32(b + 36);
    return (b[0] == 0xEB || b[0] == 0xE9) &&
           (sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) &&
           PowerOfTwo(b[13]) && Le16(b + 14) != 0 && b[16] != 0 &&
           (b[21] == 0xF0 || b[21] >= 0xF8) && total != 0 && fat != 0;
}

std::uint32_t Layout(Volume& v, const unsigned char* b, std::uint64_t imageSize) {
    if (!LooksLikeBootSector(b)) {
        return ERROR_READ_FAULT;
    }
    v.sectorSize = Le16(b + 11);
    v.clusterSize = v.sectorSize * b[13];
    v.fatCopies = b[16];
    const std::uint64_t reserved = Le16(b + 14);
    const std::uint32_t rootEntries = Le16(b + 17);
    const std::uint64_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
    const bool smallTable = Le16(b + 22) != 0;
    const std::uint64_t fatSectors = smallTable ? Le16(b + 22) : Le32(b + 36);
    v.rootBytes = rootEntries * 32;
    const std::uint64_t rootSectors = (v.rootBytes + v.sectorSize - 1) / v.sectorSize;
    const std::uint64_t dataSector = reserved + v.fatCopies * fatSectors + rootSectors;
    if (total <= dataSector || v.base + total * v.sectorSize > imageSize) {
        return ERROR_READ_FAULT; // no data, or clusters beyond the end of the image
    }
    const std::uint64_t count = (total - dataSector) / b[13];
    if (count == 0 || count > 0x0FFFFFF5) {
        return ERROR_READ_FAULT;
    }
    v.clusters = static_cast<std::uint32_t>(count);
    v.bits = count < 4085 ? 12 : (count < 65525 ? 16 : 32);
    v.fatStart = reserved * v.sectorSize;
    v.fatBytes = fatSectors * v.sectorSize;
    v.rootStart = v.fatStart + v.fatCopies * v.fatBytes;
    v.dataStart = dataSector * v.sectorSize;
    // The table must hold every cluster; FAT32 has no fixed root and a 32-bit table size.
    if (v.fatBytes * 8 / static_cast<unsigned>(v.bits) < count + 2 ||
        (v.bits == 32) != !smallTable || (v.bits == 32 && rootEntries != 0) ||
        (v.bits != 32 && rootEntries == 0)) {
        return ERROR_READ_FAULT;
    }
    if (v.bits == 32) {
        v.rootCluster = Le32(b + 44);
        if (v.rootCluster < 2 || v.rootCluster > v.clusters + 1) {
            return ERROR_READ_FAULT;
        }
        const std::uint32_t info = Le16(b + 48);
        v.infoSector = info != 0 && info < reserved ? info : 0;
    }
    // The boot sector's own "dirty" flag, where the systems that keep one keep it.
    return (b[v.bits == 32 ? 65 : 37] & 0x01) != 0 ? ERROR_READ_FAULT : NO_ERROR;
}

// Where in a disk's partition table the volume begins: the numbered entry, or the first of a
// FAT type.
std::uint32_t PartitionStart(const unsigned char* mbr, int partition, std::uint64_t& base) {
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = mbr + kTableAt + 16 * i;
        if ((partition == 0 || partition == i + 1) && FatPartitionType(e[4]) && Le32(e + 8) != 0) {
            base = std::uint64_t{Le32(e + 8)} * kMbrSector;
            return NO_ERROR;
        }
        if (partition == i + 1) {
            break;
        }
    }
    return ERROR_READ_FAULT;
}

} // namespace

Entry RootEntry(const Volume& volume) {
    Entry root;
    root.directory = true;
    root.start = volume.rootCluster; // 0 on FAT12 and FAT16: the fixed region
    return root;
}

std::uint32_t ReadVolume(Volume& volume, std::uint64_t at, void* buffer, std::uint32_t count) {
    // Every byte asked for lies in the image: fewer is a truncated image or a fault, and
    // bytes that did not come must never be taken for the volume's.
    volume.bytesRead += count;
    return StatusFromErrno(SysReadWholeAt(volume.image->fd.Get(), buffer, count, volume.base + at),
                           Io::Read);
}

std::uint32_t WriteVolume(Volume& volume, std::uint64_t at, const void* buffer,
                          std::uint32_t count) {
    if (!volume.image->writer.Valid()) {
        return ERROR_WRITE_FAULT;
    }
    return StatusFromErrno(SysWriteAt(volume.image->writer.Get(), buffer, count, volume.base + at),
                           Io::Write);
}

std::uint32_t SyncVolume(Volume& volume) {
    return StatusFromErrno(SysSync(volume.image->writer.Get()), Io::Write);
}

std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out) {
    Volume v;
    v.image = std::move(image);
    v.partition = partition;
    unsigned char boot[kBootSize];
    std::uint32_t rc = ReadVolume(v, 0, boot, kBootSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    const std::uint64_t size = v.image->st.size;
    // A boot sector and an MBR both end in 0x55 0xAA: only the fields tell them apart.
    if (partition != 0 || !LooksLikeBootSector(boot)) {
        if (boot[510] != 0x55 || boot[511] != 0xAA) {
            return ERROR_READ_FAULT;
        }
        rc = PartitionStart(boot, partition, v.base);
        if (rc == NO_ERROR) {
            rc = ReadVolume(v, 0, boot, kBootSize);
        }
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    rc = Layout(v, boot, size);
    // The table's "clean" bit, in its second entry on FAT16 and FAT32: clear, the volume was
    // not cleanly unmounted, and its table may not say what its files hold.
    std::uint32_t second = 0;
    if (rc == NO_ERROR && v.bits != 12) {
        rc = TableEntry(v, 1, second);
    }
    if (rc == NO_ERROR && v.bits != 12 && (second & (v.bits == 16 ? 0x8000u : 0x08000000u)) == 0) {
        rc = ERROR_READ_FAULT;
    }
    if (rc == NO_ERROR) {
        out = std::move(v);
    }
    return rc;
}

} // namespace sim::fat
