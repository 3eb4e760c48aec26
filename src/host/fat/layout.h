// SPDX-License-Identifier: MIT
// Where the fields lie on the disk: the boot sector, FAT32's FSInfo sector, the MBR's
// partition entries and a directory entry, each offset named once, and the one little-endian
// reader and writer of them.
#pragma once

#include "host/internal.h"

#include <cstddef>
#include <cstdint>

namespace sim::fat {

// The boot sector.
constexpr std::size_t kJump = 0;
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;
constexpr std::size_t kTableCount = 16;
constexpr std::size_t kRootEntries = 17;
constexpr std::size_t kTotalSectors16 = 19;
constexpr std::size_t kMedia = 21;
constexpr std::size_t kTableSectors16 = 22;
constexpr std::size_t kTotalSectors32 = 32;
constexpr std::size_t kDirtyFlag16 = 37; // FAT12 and FAT16
// FAT32's own fields.
constexpr std::size_t kTableSectors32 = 36;
constexpr std::size_t kExtendedFlags = 40;
constexpr std::size_t kRootCluster = 44;
constexpr std::size_t kInfoSector = 48;
constexpr std::size_t kDirtyFlag32 = 65;
constexpr std::size_t kSignature = 510; // 0x55 0xAA, in a boot sector and an MBR alike
constexpr std::uint32_t kBootSectorSize = 512;

// FAT32's extended flags: with mirroring off, only the active copy is the table.
constexpr std::uint32_t kMirroringOff = 0x80;
constexpr std::uint32_t kActiveCopyMask = 0x0F;

// The MBR, and each extended boot record (EBR) of a chain of logical partitions: four entries
// of 16 bytes. An EBR's first entry is its logical partition, from the EBR's own sector; its
// second links to the next EBR, from the extended partition's start.
constexpr std::size_t kPartitionTable = 446;
constexpr std::size_t kPartitionEntrySize = 16;
constexpr int kPartitionEntries = 4;
constexpr std::size_t kPartitionType = 4;
constexpr std::size_t kPartitionStart = 8;   // in sectors
constexpr std::size_t kPartitionLength = 12; // in sectors
constexpr std::uint32_t kMbrSectorSize = 512;
constexpr std::uint32_t kLargeSectorSize = 4096; // a disk's other logical sector size
constexpr int kLogicalEntry = 0;                 // of an EBR
constexpr int kNextEntry = 1;
constexpr int kFirstLogicalNumber = 5;

// The FSInfo sector.
constexpr std::size_t kInfoLeadSignature = 0;
constexpr std::size_t kInfoStructSignature = 484;
constexpr std::size_t kInfoFreeCount = 488;
constexpr std::size_t kInfoNextFree = 492;
constexpr std::uint32_t kInfoLeadMagic = 0x41615252;
constexpr std::uint32_t kInfoStructMagic = 0x61417272;
constexpr std::uint32_t kInfoUnknown = 0xFFFFFFFF;

// A directory entry.
constexpr std::uint32_t kEntrySize = 32;
constexpr std::size_t kEntryName = 0; // 8 bytes of name, 3 of extension
constexpr std::size_t kEntryAttributes = 11;
constexpr std::size_t kEntryCreateTime = 14;
constexpr std::size_t kEntryCreateDate = 16;
constexpr std::size_t kEntryAccessDate = 18;
constexpr std::size_t kEntryStartHigh = 20; // FAT32 only: another system's bytes elsewhere
constexpr std::size_t kEntryWriteTime = 22;
constexpr std::size_t kEntryWriteDate = 24;
constexpr std::size_t kEntryStartLow = 26;
constexpr std::size_t kEntryFileSize = 28;

inline std::uint32_t Le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

inline std::uint32_t Le32(const unsigned char* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

inline void PutLe16(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

inline void PutLe32(unsigned char* p, std::uint32_t value) {
    PutLe16(p, value & 0xFFFF);
    PutLe16(p + 2, value >> 16);
}

} // namespace sim::fat
