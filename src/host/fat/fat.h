// SPDX-License-Identifier: MIT
// FAT volumes in image files, read and written in place: a drive that is an image file is
// served from here, never mounted. One structure of the file system per unit: the disk (the
// window of the image that a volume may touch), the volume (boot sector, partition table),
// the table, directories, files. Every byte goes through the seam, and through the disk.
#pragma once

#include "host/internal.h"

#include "host/drive_fault.h"
#include "host/seam.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sim::fat {

struct Image;

// How an image's bytes are reached, chosen once when the image is opened (image.cpp): the file
// itself, or the block engine that serves a disk kept in a container format. Each call moves
// every byte asked for or fails; nothing here asks which it is.
struct Medium {
    std::uint32_t (*read)(Image& image, std::uint64_t at, void* buffer, std::uint32_t count);
    std::uint32_t (*write)(Image& image, std::uint64_t at, const void* buffer, std::uint32_t count);
    // A barrier: what was written before it is durable before anything written after it.
    std::uint32_t (*flush)(Image& image);
};

// The disk that a drive's volume lies on, as the FAT code sees it: its bytes, and the file
// that holds them (image.cpp keeps the rest).
struct Image {
    const Medium* medium = nullptr;
    std::uint64_t size = 0; // of the disk the medium serves
    FileState st;           // of the file that holds it
    // The disk's first sector, where the image code read it when it opened the image: the
    // first volume opened takes it in place of reading it again.
    std::string opening;
};

// The bytes that one volume may touch: its partition of the image, or the whole image, fixed
// once when the volume is opened. Every read and write is checked against it, so that no
// field of the volume, however damaged, can reach a byte outside.
struct Disk {
    std::shared_ptr<Image> image;
    std::uint64_t start = 0;  // in the image
    std::uint64_t length = 0; // bytes from start
};

// Bytes at at, from the window's start. Every byte asked for lies in the window and in the
// image: fewer is a read or write fault, never bytes taken for the volume's.
std::uint32_t ReadDisk(Disk& disk, std::uint64_t at, void* buffer, std::uint32_t count);
std::uint32_t WriteDisk(Disk& disk, std::uint64_t at, const void* buffer, std::uint32_t count);
// A barrier: what was written before it is durable before anything written after it.
std::uint32_t FlushDisk(Disk& disk);

// How wide the table's entries are, and all that follows from it: chosen once, when the
// volume is opened.
struct Width {
    int bits;                 // 12, 16 or 32
    unsigned span;            // bytes that an entry touches
    std::uint32_t endOfChain; // a value at or above it ends a chain
    std::uint32_t endMark;    // what ends a chain that a replace writes
    std::uint32_t cleanBit;   // of entry 1: clear, the volume was not cleanly unmounted
    std::size_t dirtyFlag;    // the boot sector's byte whose low bit says the same
    bool highStart;           // an entry's start cluster has a high half (FAT32)
    bool fixedRoot;           // the root directory is a region of its own, not a chain
    std::uint64_t (*byteOf)(std::uint32_t cluster); // where the entry begins in the table
    // The entry from the span bytes at its place, and the span bytes with it changed.
    std::uint32_t (*decode)(const unsigned char* bytes, std::uint32_t cluster);
    void (*encode)(unsigned char* bytes, std::uint32_t cluster, std::uint32_t value);
    // For a pass over a whole table, from the bytes of the table that begin at its byte from:
    // the first cluster from first, of count, whose entry's value lies in [low, high], or
    // first + count; free grows by the free entries up to it, the hit's own included.
    std::uint32_t (*find)(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                          std::uint32_t count, std::uint32_t low, std::uint32_t high,
                          std::uint32_t& free);
};

// A directory entry, where it lies and what it says.
struct Entry {
    std::uint64_t offset = 0; // of its 32 bytes, from the start of the volume
    unsigned char raw[32] = {};
    std::string name; // NAME.EXT as the entry spells it
    bool directory = false;
    bool readOnly = false;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    // Its times, in seconds since 1970 (UTC).
    std::int64_t created = 0;
    std::int64_t modified = 0;
    std::int64_t accessed = 0;
};

// Bytes read from the disk and kept: never filled before they are read.
struct KeptBytes {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
};

// A sector of the table as each copy in use holds it, side by side, and whether a change waits
// to be written.
struct TableSector {
    std::string copies;
    bool changed = false;
};

// The volume's layout, from its boot sector, and what of it was read so far: the sectors of
// the table that a run touched, the clusters of the directories on its paths (and of the
// fixed root, the part from its start that was read), and small files whole. Nothing in
// proportion to the volume's size is kept. What is kept holds only while the image is as it
// was when it was read (image.cpp decides), and never where a replace decides what to write:
// that is read afresh under the image's lock (Refresh).
struct Volume {
    Disk disk;
    int partition = 0; // as asked for: 0 for the first primary of a FAT type
    const Width* width = nullptr;
    std::uint32_t sectorSize = 0;
    std::uint32_t clusterSize = 0; // bytes
    std::uint32_t fatCopies = 0;
    // The copies that are the table: every copy, which must agree where they are read; or,
    // where FAT32's mirroring is off, the active copy alone.
    std::uint32_t firstCopy = 0;
    std::uint32_t copiesUsed = 0;
    std::uint64_t fatStart = 0; // bytes from the volume's start
    std::uint64_t fatBytes = 0; // of one copy
    std::uint64_t rootStart = 0;
    std::uint32_t rootBytes = 0; // FAT12 and FAT16: the fixed root directory
    std::uint64_t dataStart = 0;
    std::uint32_t clusters = 0; // data clusters: 2 to clusters + 1
    std::uint32_t rootCluster = 0;
    std::uint32_t infoSector = 0; // FAT32's FSInfo sector, 0 when there is none
    // The table's sectors read so far, by their number in a copy, and the clusters whose
    // entries the copies disagree on.
    std::map<std::uint64_t, TableSector> table;
    std::unordered_set<std::uint32_t> doubtful;
    // Directory clusters read so far, whole, in the runs they were read in, by their first;
    // the fixed root's bytes from its start; what the searches found, by the directory's first
    // cluster and the name as asked.
    std::map<std::uint32_t, KeptBytes> directories;
    std::string fixedRoot;
    std::map<std::pair<std::uint32_t, std::string>, std::optional<Entry>> found;
    // Small files read whole, by their first cluster and size.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> files;
};

// Whether two openings of a volume found the same layout in the same window.
bool SameLayout(const Volume& a, const Volume& b);

// The entry of a volume's root directory, which has none of its own.
Entry RootEntry(const Volume& volume);

// Opens the volume that the image holds, or its partition: partition 0 takes the first primary
// of a visible FAT type, 1 to 4 that entry of the table, 5 on the logical partitions in the
// order of their chain; a named one may be of a hidden FAT type. Refused (ERROR_READ_FAULT): a
// volume that is no FAT volume, is impossible, does not fit its partition or the image, or was
// not cleanly unmounted; a disk whose partitions overlap or leave it, whose chain of logical
// partitions loops or leaves its extended partition, or whose sector size cannot be told.
std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out);
// The same, and why a refused volume was refused; source receives the partition and the
// volume's type, as far as they were found, refused or not.
std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out,
                         DriveTrouble& why, DriveSource& source);
// Opens the volume again, forgetting all that was kept of it: what a replace decides on is
// read under the lock that it writes under. changed is set, and the volume is the new one,
// when its layout is no longer the one it had.
std::uint32_t Refresh(Volume& volume, bool& changed);

// The table. Entries are read through the sectors kept in the volume; a sector is read from
// every copy in use and compared. An entry that one copy says is free and another in use is
// in doubt (what an interrupted replace leaves): never given out, and refused to a walk that
// reaches it. Any other difference is damage: the sector is refused (ERROR_READ_FAULT), for
// which copy is right cannot be known. A change is made in each copy's own bytes and written
// to each copy in use by WriteTable, runs of adjacent sectors in one write.
std::uint32_t TableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t& value);
std::uint32_t SetTableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t value);
std::uint32_t WriteTable(Volume& volume);
bool EndOfChain(const Volume& volume, std::uint32_t value);
// The clusters of a chain, from start, at least need of them (all of them when need is 0): a
// chain that loops, leaves the volume or ends before need is refused.
std::uint32_t Chain(Volume& volume, std::uint32_t start, std::uint64_t need,
                    std::vector<std::uint32_t>& out);
std::uint64_t ClusterOffset(const Volume& volume, std::uint32_t cluster);
// The width of a table for a volume of count data clusters.
const Width& WidthFor(std::uint64_t count);

// What the replace builds on (file.cpp).
// Reads the sectors that hold the clusters' entries, so that changing them later needs no
// memory: what must not fail half-way cannot run out.
std::uint32_t ClaimEntries(Volume& volume, const std::vector<std::uint32_t>& clusters);
// One sequential pass over the table's first copy in use, the sectors kept read from memory:
// whether an entry of a cluster outside chain leads into it (as where another file's chain
// runs on into this one's), how many clusters are free, and the lowest free ones from from
// on, need and one more, that no copy says are in use. Without a chain the pass stops once
// it has them, and counts nothing.
struct Survey {
    bool reached = false;
    bool counted = false;
    std::uint64_t free = 0;
    std::vector<std::uint32_t> fresh;
};
std::uint32_t SurveyTable(Volume& volume, const std::vector<std::uint32_t>& chain,
                          std::uint32_t from, std::uint32_t need, Survey& out);

// Finds the entry of the short name (NAME.EXT, matched without regard to case) in the
// directory. found is false when there is none.
std::uint32_t FindEntry(Volume& volume, const Entry& directory, std::string_view name, Entry& out,
                        bool& found);
// The entry as it is now in the image.
std::uint32_t ReadEntry(Volume& volume, std::uint64_t offset, Entry& out);
// The same, and the whole sector that holds it, read afresh, for WriteEntry.
std::uint32_t ReadEntrySector(Volume& volume, std::uint64_t offset, std::string& sector,
                              Entry& out);
// Writes the entry's 32 bytes into the sector that ReadEntrySector read, and the sector whole.
std::uint32_t WriteEntry(Volume& volume, const Entry& entry, std::string& sector);

// A file's bytes from at, through its chain, each run of adjacent clusters in one read. A
// small file is read whole once and kept.
std::uint32_t ReadFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t at, void* buffer, std::uint32_t count, std::uint32_t& done);
// The file's whole content.
std::uint32_t ReadWhole(Volume& volume, const Entry& file, std::string& out);
// The hash of the file's bytes as they are on the disk now, read afresh a piece at a time.
std::uint32_t HashFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t& hash);

// A replace of a file's content, planned under the image's lock before anything is written:
// the old chain, whole and reached by no other chain (a chain that another file shares is
// never freed), free clusters for the new content, and what FAT32's FSInfo sector says.
struct Placement {
    std::vector<std::uint32_t> old;
    std::vector<std::uint32_t> fresh; // the new content's clusters, and one more for the hint
    std::uint64_t size = 0;           // of the new content, which the fresh clusters can hold
    Survey survey;
    std::string info; // the FSInfo sector, or empty
};
// Plans a replace with content of size bytes. What a replace would refuse, it refuses,
// writing nothing: ERROR_DISK_FULL without room for the new content beside the old.
std::uint32_t PlanReplace(Volume& volume, const Entry& file, std::uint64_t size, Placement& out);
// Makes room in the plan for content of size bytes, more than it was planned for.
std::uint32_t GrowPlacement(Volume& volume, Placement& plan, std::uint64_t size);
// Writes new content at at into the planned clusters, each run of adjacent ones in one write.
// They belong to no file until the switch, so nothing anyone can read changes.
std::uint32_t WritePlaced(Volume& volume, const Placement& plan, std::uint64_t at, const void* data,
                          std::uint32_t count);
// Puts the new content of size bytes, written by WritePlaced, in the file's place, each step
// made durable before the next: the rest of its last cluster and its chain in the table (and
// FAT32's free-cluster hints made "unknown"); then, once beforeSwitch agrees, the entry (size,
// start, write time and date: the host's packed ones) in its sector as ReadEntrySector read
// it; then the old chain freed and the hints made true. It stops at the first failure, which
// leaves at worst clusters of no file.
using SwitchCheck = std::uint32_t (*)(Image& image);
std::uint32_t SwitchContent(Volume& volume, Placement& plan, Entry& file, std::string& sector,
                            std::uint64_t size, std::uint16_t date, std::uint16_t time,
                            SwitchCheck beforeSwitch);

} // namespace sim::fat
