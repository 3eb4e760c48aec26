// SPDX-License-Identifier: MIT
// What the host found of a drive whose name is in drives/: where it is served from, why it
// could not be served, if it could not, and what holds its image. Noted by the host when it opens
// the drive (path.cpp, image.cpp, fat/volume.cpp), and told to the preview program through
// preview.h, so not internal. A run treats every drive that could not be served as a drive that is
// not there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // A disk in a container format (format names it) that cannot be served:
    NamedFileName,        // it names a file (detail) with a directory part, or none
    NamedFileNotBeside,   // it names a file, but where the disk's own file is cannot be told
    NamedFileMissing,     // the file it names (detail) is not there
    NamedFileNotRegular,  // the file it names (detail) is not a regular file
    NamedFileLoop,        // its chain of files comes back to one it passed (detail)
    NamedFileFormat,      // the file it names (detail) is not of the format it says
    ChainTooLong,         // more files in its chain than an engine is given
    ParentByIdentity,     // a differencing disk whose parent is named only by its identity
    ParentNotFollowed,    // a differencing disk whose parent the engine would not follow
    Encrypted,            // its content is encrypted
    ExternalData,         // its data is in an external file
    MarkedCorrupt,        // the engine marked it corrupt
    UnknownFeature,       // it uses a feature that is not known here (detail)
    VmdkKind,             // a VMDK of a kind not served (detail: its createType)
    EngineNotBuilt,       // this build has no block engine
    EngineLibraryMissing, // libnbd is not installed
    EngineProgramMissing, // the block engine is not installed (detail: its path)
    EngineRefused,        // the engine could not serve it (detail: what it said)
    DanglingLink,         // a link to nothing, or to itself
    NotRegular,           // neither a directory nor a regular file (a device, a pipe)
    Permission,           // not readable for this user
    HostError,            // anything else: status says what
};

// Why the drive could not be served.
struct DriveTrouble {
    DriveFault fault = DriveFault::None;
    const char* format = "";  // the compression or container format, when fault names one
    int partition = 0;        // as [Partitions] names it; 0 when it names none
    std::uint32_t status = 0; // the host error, for HostError
    std::string detail;       // a name or words from the disk or the engine, as they are
};

// A partition of a disk, as its table gives it.
struct PartitionFacts {
    int number = 0; // 1 to 4 the MBR's entries, from 5 the logical ones
    unsigned type = 0;
    std::uint64_t firstSector = 0; // in the disk's sectors, from the disk's start
    std::uint64_t sectors = 0;
};

// Where the drive is served from, as far as the host got in finding it.
enum class DriveKind { Unknown, Directory, Image };
struct DriveSource {
    DriveKind kind = DriveKind::Unknown;
    std::string place;                // drives/<letter>, the name as found there
    const char* format = "";          // an image's container format
    bool engine = false;              // served by the block engine, which started
    bool rawInside = false;           // read as the raw disk it holds (a fixed VHD)
    std::vector<std::string> backing; // the files of its chain, as it names them
    // An image that is a disk: the partition served, and the disk's sector size.
    PartitionFacts partition;
    std::uint32_t diskSectorSize = 0; // 0: the image is a bare volume
    // The hidden FAT partitions that the default choice passed over.
    std::vector<PartitionFacts> hiddenPassedOver;
    // Its volume, once the boot sector was believed.
    int fatBits = 0; // 12, 16 or 32; 0 before
    std::uint32_t clusterSize = 0;
    bool dirty = false;
};

// What another process holds an image by, as the preview saw it.
enum class HoldKind {
    Flock,      // its flock(2) lock, by the system's table of locks
    RangeLock,  // a byte-range lock: a process's own, or an open file description's
    LoopDevice, // a loop device backed by it
};
struct ImageHold {
    HoldKind kind = HoldKind::Flock;
    unsigned pid = 0;   // the holding process, where the lock names one
    std::string device; // the loop device, /dev/loopN
};

} // namespace sim
