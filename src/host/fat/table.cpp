// SPDX-License-Identifier: MIT
// The file allocation table: entries of 12, 16 or 28 bits, read through pieces of the first
// copy kept as they are read, changed there, and written to every copy. FAT32's FSInfo
// hints are only ever made "unknown", which is always true.
#include "host/fat/fat.h"
#include "host/host.h"

#include <algorithm>
#include <unordered_set>

namespace sim::fat {
namespace {

constexpr std::uint32_t kBlock = 4096; // bytes of the table read at once
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

std::uint32_t Block(Volume& volume, std::uint64_t number, std::string*& out) {
    auto found = volume.blocks.find(number);
    if (found == volume.blocks.end()) {
        const std::uint64_t at = number * kBlock;
        const auto size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kBlock, volume.fatBytes > at ? volume.fatBytes - at : 0));
        if (size == 0) {
            return ERROR_READ_FAULT;
        }
        std::string bytes(size, '\0');
        const std::uint32_t rc = ReadVolume(volume, volume.fatStart + at, bytes.data(), size);
        if (rc != NO_ERROR) {
            return rc;
        }
        found = volume.blocks.emplace(number, std::move(bytes)).first;
    }
    out = &found->second;
    return NO_ERROR;
}

// One byte of the table; a FAT12 entry may straddle two pieces.
std::uint32_t Byte(Volume& volume, std::uint64_t at, unsigned& value) {
    std::string* block = nullptr;
    const std::uint32_t rc = Block(volume, at / kBlock, block);
    if (rc == NO_ERROR) {
        value = static_cast<unsigned char>((*block)[at % kBlock]);
    }
    return rc;
}

std::uint32_t SetByte(Volume& volume, std::uint64_t at, unsigned value) {
    std::string* block = nullptr;
    const std::uint32_t rc = Block(volume, at / kBlock, block);
    if (rc == NO_ERROR) {
        (*block)[at % kBlock] = static_cast<char>(value & 0xFF);
        volume.changed[at / kBlock] = true;
    }
    return rc;
}

} // namespace

std::uint32_t TableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t& value) {
    if (cluster > volume.clusters + 1) {
        return ERROR_READ_FAULT;
    }
    const std::uint64_t at =
        volume.bits == 12 ? cluster + cluster / 2 : std::uint64_t{cluster} * (volume.bits / 8);
    unsigned b[4] = {};
    const int width = volume.bits == 32 ? 4 : 2;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t rc = Byte(volume, at + i, b[i]);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    value = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
    if (volume.bits == 12) {
        value = (cluster & 1) != 0 ? value >> 4 : value & 0xFFF;
    } else if (volume.bits == 32) {
        value &= 0x0FFFFFFF;
    }
    return NO_ERROR;
}

std::uint32_t SetTableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t value) {
    if (cluster < 2 || cluster > volume.clusters + 1) {
        return ERROR_WRITE_FAULT;
    }
    std::uint32_t rc = NO_ERROR;
    if (volume.bits == 12) {
        const std::uint64_t at = cluster + cluster / 2;
        unsigned low = 0;
        unsigned high = 0;
        rc = Byte(volume, at, low);
        if (rc == NO_ERROR) {
            rc = Byte(volume, at + 1, high);
        }
        if ((cluster & 1) != 0) {
            low = (low & 0x0F) | ((value << 4) & 0xF0);
            high = (value >> 4) & 0xFF;
        } else {
            low = value & 0xFF;
            high = (high & 0xF0) | ((value >> 8) & 0x0F);
        }
        if (rc == NO_ERROR) {
            rc = SetByte(volume, at, low);
        }
        return rc == NO_ERROR ? SetByte(volume, at + 1, high) : rc;
    }
    const std::uint64_t at = std::uint64_t{cluster} * (volume.bits / 8);
    if (volume.bits == 32) {
        // The top four bits are reserved: kept as they are.
        unsigned top = 0;
        rc = Byte(volume, at + 3, top);
        value = (value & 0x0FFFFFFF) | ((top & 0xF0u) << 24);
    }
    for (int i = 0; rc == NO_ERROR && i < volume.bits / 8; ++i) {
        rc = SetByte(volume, at + i, value >> (8 * i));
    }
    return rc;
}

std::uint32_t WriteTable(Volume& volume) {
    for (const auto& [number, changed] : volume.changed) {
        const std::string& block = volume.blocks[number];
        for (std::uint32_t copy = 0; changed && copy < volume.fatCopies; ++copy) {
            const std::uint32_t rc =
                WriteVolume(volume, volume.fatStart + copy * volume.fatBytes + number * kBlock,
                            block.data(), static_cast<std::uint32_t>(block.size()));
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
        const std::uint64_t at =
            volume.bits == 12 ? cluster + cluster / 2 : std::uint64_t{cluster} * (volume.bits / 8);
        const std::uint64_t last = at + (volume.bits == 32 ? 3 : 1);
        volume.changed.try_emplace(at / kBlock, false);
        volume.changed.try_emplace(last / kBlock, false);
    }
    return NO_ERROR;
}

bool EndOfChain(const Volume& volume, std::uint32_t value) {
    return value >= (volume.bits == 12 ? 0xFF8u : (volume.bits == 16 ? 0xFFF8u : 0x0FFFFFF8u));
}

std::uint32_t EndMark(const Volume& volume) {
    return volume.bits == 12 ? 0xFFFu : (volume.bits == 16 ? 0xFFFFu : 0x0FFFFFFFu);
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
        const std::uint32_t rc = TableEntry(volume, cluster, value);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (value == 0) {
            out.push_back(cluster);
        }
    }
    return out.size() == count ? NO_ERROR : ERROR_DISK_FULL;
}

std::uint32_t ForgetFreeHints(Volume& volume) {
    if (volume.infoSector == 0) {
        return NO_ERROR;
    }
    std::string sector(volume.sectorSize, '\0');
    const std::uint64_t at = std::uint64_t{volume.infoSector} * volume.sectorSize;
    std::uint32_t rc = ReadVolume(volume, at, sector.data(), volume.sectorSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    auto* s = reinterpret_cast<unsigned char*>(sector.data());
    auto le32 = [](const unsigned char* p) {
        return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
               (static_cast<std::uint32_t>(p[3]) << 24);
    };
    // Not an FSInfo sector after all: nothing in it to keep true.
    if (le32(s) != 0x41615252 || le32(s + 484) != 0x61417272 ||
        (le32(s + 488) == kUnknown && le32(s + 492) == kUnknown)) {
        return NO_ERROR;
    }
    std::fill(s + 488, s + 496, 0xFF);
    rc = WriteVolume(volume, at, s, volume.sectorSize);
    return rc == NO_ERROR ? SyncVolume(volume) : rc;
}

std::uint64_t ClusterOffset(const Volume& volume, std::uint32_t cluster) {
    return volume.dataStart + std::uint64_t{cluster - 2} * volume.clusterSize;
}

} // namespace sim::fat
