// SPDX-License-Identifier: MIT
// The file allocation table: entries of 12, 16 or 28 bits, read through pieces kept as they
// are read, changed there, and written to each copy in use. A piece is compared across the
// copies as it is read, so the bytes written to each copy are that copy's own but for the
// change. FAT32's FSInfo hints are only ever made "unknown", which is always true.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

namespace sim::fat {
namespace {

// Bytes of the table read at once: FAT12's whole table, whose entries straddle bytes.
constexpr std::uint32_t kBlock = 8192;
// Bytes of the table a sequential scan reads at once: whole entries of every width.
constexpr std::uint32_t kStretch = 6 * kBlock;

std::uint64_t ByteOf12(std::uint32_t cluster) {
    return cluster + cluster / 2;
}

std::uint64_t ByteOf16(std::uint32_t cluster) {
    return std::uint64_t{cluster} * 2;
}

std::uint64_t ByteOf32(std::uint32_t cluster) {
    return std::uint64_t{cluster} * 4;
}

std::uint32_t Decode12(const unsigned char* bytes, std::uint32_t cluster) {
    const std::uint32_t both = Le16(bytes);
    return (cluster & 1) != 0 ? both >> 4 : both & 0xFFF;
}

std::uint32_t Decode16(const unsigned char* bytes, std::uint32_t /*cluster*/) {
    return Le16(bytes);
}

std::uint32_t Decode32(const unsigned char* bytes, std::uint32_t /*cluster*/) {
    return Le32(bytes) & 0x0FFFFFFF;
}

// Two entries share a byte: the neighbour's half is kept.
void Encode12(unsigned char* bytes, std::uint32_t cluster, std::uint32_t value) {
    const std::uint32_t both = Le16(bytes);
    PutLe16(bytes, (cluster & 1) != 0 ? (both & 0x000F) | ((value & 0xFFF) << 4)
                                      : (both & 0xF000) | (value & 0xFFF));
}

void Encode16(unsigned char* bytes, std::uint32_t /*cluster*/, std::uint32_t value) {
    PutLe16(bytes, value);
}

// The top four bits are reserved: kept as they are.
void Encode32(unsigned char* bytes, std::uint32_t /*cluster*/, std::uint32_t value) {
    PutLe32(bytes, (Le32(bytes) & 0xF0000000) | (value & 0x0FFFFFFF));
}

// The searches of a whole table: one plain loop each, with no call per entry.
std::uint32_t Find12(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high) {
    for (std::uint32_t cluster = first; cluster < first + count; ++cluster) {
        const std::uint32_t both = Le16(bytes + (ByteOf12(cluster) - from));
        const std::uint32_t value = (cluster & 1) != 0 ? both >> 4 : both & 0xFFF;
        if (value - low <= high - low) {
            return cluster;
        }
    }
    return first + count;
}

std::uint32_t Find16(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high) {
    const unsigned char* p = bytes + (ByteOf16(first) - from);
    for (std::uint32_t i = 0; i < count; ++i, p += 2) {
        if (Le16(p) - low <= high - low) {
            return first + i;
        }
    }
    return first + count;
}

std::uint32_t Find32(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high) {
    const unsigned char* p = bytes + (ByteOf32(first) - from);
    for (std::uint32_t i = 0; i < count; ++i, p += 4) {
        if ((Le32(p) & 0x0FFFFFFF) - low <= high - low) {
            return first + i;
        }
    }
    return first + count;
}

constexpr Width kFat12 = {.bits = 12,
                          .span = 2,
                          .endOfChain = 0xFF8,
                          .endMark = 0xFFF,
                          .cleanBit = 0,
                          .dirtyFlag = kDirtyFlag16,
                          .highStart = false,
                          .fixedRoot = true,
                          .byteOf = ByteOf12,
                          .decode = Decode12,
                          .encode = Encode12,
                          .find = Find12};
constexpr Width kFat16 = {.bits = 16,
                          .span = 2,
                          .endOfChain = 0xFFF8,
                          .endMark = 0xFFFF,
                          .cleanBit = 0x8000,
                          .dirtyFlag = kDirtyFlag16,
                          .highStart = false,
                          .fixedRoot = true,
                          .byteOf = ByteOf16,
                          .decode = Decode16,
                          .encode = Encode16,
                          .find = Find16};
constexpr Width kFat32 = {.bits = 32,
                          .span = 4,
                          .endOfChain = 0x0FFFFFF8,
                          .endMark = 0x0FFFFFFF,
                          .cleanBit = 0x08000000,
                          .dirtyFlag = kDirtyFlag32,
                          .highStart = true,
                          .fixedRoot = false,
                          .byteOf = ByteOf32,
                          .decode = Decode32,
                          .encode = Encode32,
                          .find = Find32};

std::uint64_t CopyStart(const Volume& volume, std::uint32_t copy) {
    return volume.fatStart + std::uint64_t{copy} * volume.fatBytes;
}

// Sorts out where the copies of a piece differ, entry by entry. An entry that one copy says
// is free and another says is in use is what an interrupted replace leaves (a cluster of no
// file, written in one copy only): in doubt, it is never given out and never followed. Any
// other difference is damage that nobody can settle: the piece is refused.
std::uint32_t Reconcile(Volume& volume, std::uint64_t number, const std::string& copies,
                        std::uint32_t size) {
    const Width& width = *volume.width;
    const std::uint64_t at = number * kBlock;
    const auto* bytes = reinterpret_cast<const unsigned char*>(copies.data());
    const std::uint32_t last = volume.clusters + 1;
    auto cluster = static_cast<std::uint32_t>(at * 8 / width.bits);
    std::uint64_t settled = at; // bytes before it are whole entries that were compared
    for (; cluster <= last && width.byteOf(cluster) + width.span <= at + size; ++cluster) {
        const std::uint64_t within = width.byteOf(cluster) - at;
        const std::uint32_t first = width.decode(bytes + within, cluster);
        bool differ = false;
        bool freeInOne = first == 0;
        for (std::uint32_t copy = 1; copy < volume.copiesUsed; ++copy) {
            const std::uint32_t value = width.decode(bytes + copy * size + within, cluster);
            differ = differ || value != first;
            freeInOne = freeInOne || value == 0;
        }
        if (differ && (!freeInOne || cluster < 2)) {
            return ERROR_READ_FAULT;
        }
        if (differ) {
            volume.doubtful.insert(cluster);
        }
        settled = width.byteOf(cluster) + width.span;
    }
    // What lies past the last entry holds no entry: it must simply agree.
    for (std::uint32_t copy = 1; copy < volume.copiesUsed; ++copy) {
        const std::size_t from = settled - at;
        if (copies.compare(from, size - from, copies, copy * size + from, size - from) != 0) {
            return ERROR_READ_FAULT;
        }
    }
    return NO_ERROR;
}

// A piece of the table as each copy in use holds it, side by side.
std::uint32_t Block(Volume& volume, std::uint64_t number, std::string*& out) {
    auto found = volume.blocks.find(number);
    if (found == volume.blocks.end()) {
        const std::uint64_t at = number * kBlock;
        const auto size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kBlock, volume.fatBytes > at ? volume.fatBytes - at : 0));
        if (size == 0) {
            return ERROR_READ_FAULT;
        }
        std::string copies(std::size_t{size} * volume.copiesUsed, '\0');
        std::uint32_t rc = NO_ERROR;
        for (std::uint32_t copy = 0; rc == NO_ERROR && copy < volume.copiesUsed; ++copy) {
            rc = ReadDisk(volume.disk, CopyStart(volume, volume.firstCopy + copy) + at,
                          copies.data() + std::size_t{copy} * size, size);
        }
        if (rc == NO_ERROR && volume.copiesUsed > 1) {
            rc = Reconcile(volume, number, copies, size);
        }
        if (rc != NO_ERROR) {
            return rc;
        }
        found = volume.blocks.emplace(number, std::move(copies)).first;
    }
    out = &found->second;
    return NO_ERROR;
}

// Where a cluster's entry lies: its piece, and its place in the piece's first copy. A piece
// holds whole entries: FAT16 and FAT32 entries never straddle one, and FAT12's whole table
// fits in one.
std::uint32_t Locate(Volume& volume, std::uint32_t cluster, std::string*& block,
                     std::size_t& within) {
    const std::uint64_t at = volume.width->byteOf(cluster);
    within = at % kBlock;
    return Block(volume, at / kBlock, block);
}

std::uint32_t CopySize(const std::string& block, const Volume& volume) {
    return static_cast<std::uint32_t>(block.size() / volume.copiesUsed);
}

// The entry's value, and whether the copies disagree on it.
std::uint32_t Lookup(Volume& volume, std::uint32_t cluster, std::uint32_t& value, bool& doubtful) {
    if (cluster > volume.clusters + 1) {
        return ERROR_READ_FAULT;
    }
    std::string* block = nullptr;
    std::size_t within = 0;
    const std::uint32_t rc = Locate(volume, cluster, block, within);
    if (rc == NO_ERROR) {
        value = volume.width->decode(reinterpret_cast<const unsigned char*>(block->data()) + within,
                                     cluster);
        doubtful = volume.doubtful.count(cluster) != 0;
    }
    return rc;
}

} // namespace

const Width& WidthFor(std::uint64_t count) {
    return count < 4085 ? kFat12 : (count < 65525 ? kFat16 : kFat32);
}

std::uint32_t TableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t& value) {
    bool doubtful = false;
    const std::uint32_t rc = Lookup(volume, cluster, value, doubtful);
    // A walk that reaches an entry in doubt is walking into damage.
    return rc == NO_ERROR && doubtful ? ERROR_READ_FAULT : rc;
}

std::uint32_t SetTableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t value) {
    if (cluster < 2 || cluster > volume.clusters + 1) {
        return ERROR_WRITE_FAULT;
    }
    std::string* block = nullptr;
    std::size_t within = 0;
    const std::uint32_t rc = Locate(volume, cluster, block, within);
    if (rc != NO_ERROR) {
        return rc;
    }
    // In each copy's own bytes: a FAT12 neighbour's half stays as that copy has it.
    const std::uint32_t size = CopySize(*block, volume);
    for (std::uint32_t copy = 0; copy < volume.copiesUsed; ++copy) {
        volume.width->encode(reinterpret_cast<unsigned char*>(block->data()) +
                                 std::size_t{copy} * size + within,
                             cluster, value);
    }
    volume.changed[volume.width->byteOf(cluster) / kBlock] = true;
    return NO_ERROR;
}

std::uint32_t WriteTable(Volume& volume) {
    for (const auto& [number, changed] : volume.changed) {
        const std::string& block = volume.blocks[number];
        const std::uint32_t size = CopySize(block, volume);
        for (std::uint32_t copy = 0; changed && copy < volume.copiesUsed; ++copy) {
            const std::uint32_t rc =
                WriteDisk(volume.disk, CopyStart(volume, volume.firstCopy + copy) + number * kBlock,
                          block.data() + std::size_t{copy} * size, size);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
    }
    // Kept as keys: a change marked later needs no allocation (see ClaimEntries).
    for (auto& entry : volume.changed) {
        entry.second = false;
    }
    return NO_ERROR;
}

std::uint32_t ClaimEntries(Volume& volume, const std::vector<std::uint32_t>& clusters) {
    for (std::uint32_t cluster : clusters) {
        std::uint32_t value = 0;
        const std::uint32_t rc = TableEntry(volume, cluster, value); // reads its pieces
        if (rc != NO_ERROR) {
            return rc;
        }
        const std::uint64_t at = volume.width->byteOf(cluster);
        volume.changed.try_emplace(at / kBlock, false);
        volume.changed.try_emplace((at + volume.width->span - 1) / kBlock, false);
    }
    return NO_ERROR;
}

bool EndOfChain(const Volume& volume, std::uint32_t value) {
    return value >= volume.width->endOfChain;
}

std::uint32_t Chain(Volume& volume, std::uint32_t start, std::uint64_t need,
                    std::vector<std::uint32_t>& out) {
    out.clear();
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t cluster = start;
    for (;;) {
        if (cluster < 2 || cluster > volume.clusters + 1 || !seen.insert(cluster).second) {
            return ERROR_READ_FAULT; // free, bad, beyond the volume, or round in a loop
        }
        out.push_back(cluster);
        if (need != 0 && out.size() == need) {
            return NO_ERROR;
        }
        std::uint32_t next = 0;
        const std::uint32_t rc = TableEntry(volume, cluster, next);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (EndOfChain(volume, next)) {
            return need == 0 ? NO_ERROR : ERROR_READ_FAULT; // shorter than its file
        }
        cluster = next;
    }
}

std::uint32_t FreeClusters(Volume& volume, std::uint32_t count, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::uint32_t cluster = 2; out.size() < count && cluster <= volume.clusters + 1;
         ++cluster) {
        std::uint32_t value = 0;
        bool doubtful = false;
        const std::uint32_t rc = Lookup(volume, cluster, value, doubtful);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (value == 0 && !doubtful) {
            out.push_back(cluster);
        }
    }
    return out.size() == count ? NO_ERROR : ERROR_DISK_FULL;
}

std::uint32_t ReachedFromOutside(Volume& volume, const std::vector<std::uint32_t>& chain,
                                 bool& reached) {
    reached = false;
    if (chain.empty()) {
        return NO_ERROR;
    }
    std::vector<std::uint32_t> sorted(chain);
    std::sort(sorted.begin(), sorted.end());
    const auto inChain = [&sorted](std::uint32_t cluster) {
        return cluster >= sorted.front() && cluster <= sorted.back() &&
               std::binary_search(sorted.begin(), sorted.end(), cluster);
    };
    const Width& width = *volume.width;
    const std::uint32_t last = volume.clusters + 1;
    const std::uint64_t end =
        std::min<std::uint64_t>(width.byteOf(last) + width.span, volume.fatBytes);
    // Static, as the host's other readers' pieces: no heap for a volume's size, and no stack.
    static std::array<unsigned char, kStretch> stretch;
    const unsigned char* bytes = stretch.data();
    // A stretch begins where an entry does (kStretch is a multiple of 3 and of 4), and holds
    // every entry that ends within it. The first copy in use alone is read: the copies were
    // compared wherever the run read them, and what a replace interrupted between two copies
    // leaves (clusters in doubt) never runs on into a chain that the run follows.
    for (std::uint64_t from = 0; from < end && !reached; from += kStretch) {
        const auto stretchBytes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kStretch, end - from));
        const std::uint32_t rc = ReadDisk(volume.disk, CopyStart(volume, volume.firstCopy) + from,
                                          stretch.data(), stretchBytes);
        if (rc != NO_ERROR) {
            return rc;
        }
        // The clusters whose entries lie whole in the stretch.
        const auto first =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(2, from * 8 / width.bits));
        if (first > last) {
            break;
        }
        auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            last - first + 1, (from + stretchBytes - width.byteOf(first)) * 8 / width.bits));
        while (count > 0 && width.byteOf(first + count - 1) + width.span > from + stretchBytes) {
            --count;
        }
        // Only a value within the chain's lowest and highest cluster can lead into it.
        for (std::uint32_t at = first; at < first + count && !reached;) {
            const std::uint32_t hit =
                width.find(bytes, from, at, first + count - at, sorted.front(), sorted.back());
            if (hit < first + count) {
                const std::uint32_t value = width.decode(bytes + (width.byteOf(hit) - from), hit);
                reached = inChain(value) && !inChain(hit);
            }
            at = hit + 1;
        }
    }
    return NO_ERROR;
}

std::uint32_t ForgetFreeHints(Volume& volume, bool& written) {
    written = false;
    if (volume.infoSector == 0) {
        return NO_ERROR;
    }
    std::string sector(volume.sectorSize, '\0');
    const std::uint64_t at = std::uint64_t{volume.infoSector} * volume.sectorSize;
    std::uint32_t rc = ReadDisk(volume.disk, at, sector.data(), volume.sectorSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    auto* s = reinterpret_cast<unsigned char*>(sector.data());
    // Not an FSInfo sector after all: nothing in it to keep true.
    if (Le32(s + kInfoLeadSignature) != kInfoLeadMagic ||
        Le32(s + kInfoStructSignature) != kInfoStructMagic ||
        (Le32(s + kInfoFreeCount) == kInfoUnknown && Le32(s + kInfoNextFree) == kInfoUnknown)) {
        return NO_ERROR;
    }
    PutLe32(s + kInfoFreeCount, kInfoUnknown);
    PutLe32(s + kInfoNextFree, kInfoUnknown);
    rc = WriteDisk(volume.disk, at, s, volume.sectorSize);
    written = rc == NO_ERROR;
    return rc;
}

std::uint64_t ClusterOffset(const Volume& volume, std::uint32_t cluster) {
    return volume.dataStart + std::uint64_t{cluster - 2} * volume.clusterSize;
}

} // namespace sim::fat
