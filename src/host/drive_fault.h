// SPDX-License-Identifier: MIT
// Why a drive that drives/ names could not be served: noted by the host when it opens the drive
// (path.cpp, fat/volume.cpp), and told to the preview program through preview.h, so not
// internal. A run treats every one of them as a drive that is not there.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class DriveFault {
    None,
    NotFat,                    // neither a FAT volume nor a disk with a partition table
    Compressed,                // a compressed file (format names the compression)
    Container,                 // a virtual machine's disk format (format names it)
    Gpt,                       // a GPT disk: its protective MBR holds one entry of type 0xEE
    Truncated,                 // shorter than the volume it holds
    Dirty,                     // the volume was not cleanly unmounted
    BadBootSector,             // a boot sector whose fields make no possible volume
    NoFatPartition,            // a disk with no partition of a visible FAT type
    HiddenNotNamed,            // its FAT partitions are all hidden, and [Partitions] names none
    NoSuchPartition,           // the partition that [Partitions] names has no entry
    NotFatPartition,           // the partition that [Partitions] names is not of a FAT type
    PartitionValue,            // the [Partitions] value names no partition at all
    PartitionsOverlap,         // partitions that overlap or leave the disk
    LogicalChain,              // a chain of logical partitions that loops or leaves its own
    SectorSizeUnknown,         // the disk's sector size cannot be told
    VolumeLargerThanPartition, // what lies past the partition's end is another's
    CopiesDiffer,              // the copies of the table differ where no replace could leave them
    DanglingLink,              // a link to nothing, or to itself
    NotRegular,                // neither a directory nor a regular file (a device, a pipe)
    Permission,                // not readable for this user
    HostError,                 // anything else: status says what
};

// What the host found of a drive whose name is in drives/.
struct DriveTrouble {
    DriveFault fault = DriveFault::None;
    const char* format = "";  // the compression or container format, when fault names one
    int partition = 0;        // as [Partitions] names it; 0 when it names none
    std::uint32_t status = 0; // the host error, for HostError
};

} // namespace sim
