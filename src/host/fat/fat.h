// SPDX-License-Identifier: MIT
// FAT volumes in image files, read and written in place: a drive that is an image file is
// served from here, never mounted. One structure of the file system per unit: the volume (boot
// sector, partition table, the image's bytes), the table, directories, files. Every byte goes
// through the seam.
#pragma once

#include "host/internal.h"

#include "host/seam.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::fat {

// One image file, opened once in a process however many drives name it (two partitions of
// one disk, say), so that its lock is one lock.
struct Image {
    Fd dir;           // the directory whose entry names the image (drives/)
    std::string name; // that entry
    Fd fd;            // opened to read
    FileState st;
    bool locked = false; // this process holds its exclusive lock
    Fd writer;           // opened to write, at the first write
};

// The volume's layout, from its boot sector, and the table's sectors read so far.
struct Volume {
    std::shared_ptr<Image> image;
    int partition = 0;      // as asked for: 0 for the first of a FAT type
    std::uint64_t base = 0; // where the volume begins in the image
    std::uint32_t sectorSize = 0;
    std::uint32_t clusterSize = 0; // bytes
    std::uint32_t fatCopies = 0;
    std::uint64_t fatStart = 0; // bytes from base
    std::uint64_t fatBytes = 0; // of one copy
    std::uint64_t rootStart = 0;
    std::uint32_t rootBytes = 0; // FAT12 and FAT16: the fixed root directory
    std::uint64_t dataStart = 0;
    std::uint32_t clusters = 0; // data clusters: 2 to clusters + 1
    int bits = 0;               // 12, 16 or 32
    std::uint32_t rootCluster = 0;
    std::uint32_t infoSector = 0; // FAT32's FSInfo sector, 0 when there is none
    // Pieces of the first table read so far, by number, and the ones changed.
    std::map<std::uint64_t, std::string> blocks;
    std::map<std::uint64_t, bool> changed;
    // For the tests of cost: bytes read from the image.
    std::uint64_t bytesRead = 0;
};

// A directory entry, where it lies and what it says.
struct Entry {
    std::uint64_t offset = 0; // of its 32 bytes, from the start of the image
    unsigned char raw[32] = {};
    std::string name; // NAME.EXT as the entry spells it
    bool directory = false;
    bool readOnly = false;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// The entry of a volume's root directory, which has none of its own.
Entry RootEntry(const Volume& volume);

// Opens the volume that the image holds, or its partition: partition 0 takes the first of a
// FAT type, 1 to 4 that entry of the table. A volume that is no FAT volume, is impossible,
// does not fit the image or was not cleanly unmounted is refused (ERROR_READ_FAULT).
std::uint32_t OpenVolume(std::shared_ptr<Image> image, int partition, Volume& out);

// The image's bytes, relative to the volume's start; a read that ends early is a read fault.
std::uint32_t ReadVolume(Volume& volume, std::uint64_t at, void* buffer, std::uint32_t count);
std::uint32_t WriteVolume(Volume& volume, std::uint64_t at, const void* buffer,
                          std::uint32_t count);
std::uint32_t SyncVolume(Volume& volume);

// The table. Entries are read through the pieces kept in the volume; a change is written to
// every copy by WriteTable.
std::uint32_t TableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t& value);
std::uint32_t SetTableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t value);
std::uint32_t WriteTable(Volume& volume);
// Reads the pieces that hold the clusters' entries and makes room to mark them changed, so
// that changing them later needs no memory: what must not fail half-way cannot run out.
std::uint32_t ClaimEntries(Volume& volume, const std::vector<std::uint32_t>& clusters);
bool EndOfChain(const Volume& volume, std::uint32_t value);
std::uint32_t EndMark(const Volume& volume);
// The clusters of a chain, from start, at least need of them (all of them when need is 0): a
// chain that loops, leaves the volume or ends before need is refused.
std::uint32_t Chain(Volume& volume, std::uint32_t start, std::uint64_t need,
                    std::vector<std::uint32_t>& out);
// count free clusters, the lowest first; ERROR_DISK_FULL when there are fewer.
std::uint32_t FreeClusters(Volume& volume, std::uint32_t count, std::vector<std::uint32_t>& out);
// Sets FAT32's free-cluster hints to "unknown", written and made durable, unless they are.
std::uint32_t ForgetFreeHints(Volume& volume);
std::uint64_t ClusterOffset(const Volume& volume, std::uint32_t cluster);

// Finds the entry of the short name (NAME.EXT, matched without regard to case) in the
// directory. found is false when there is none.
std::uint32_t FindEntry(Volume& volume, const Entry& directory, std::string_view name, Entry& out,
                        bool& found);
// The entry as it is now in the image.
std::uint32_t ReadEntry(Volume& volume, std::uint64_t offset, Entry& out);
// Writes the entry's 32 bytes into their sector, the sector whole, and flushes it.
std::uint32_t WriteEntry(Volume& volume, const Entry& entry);

// A file's bytes from at, through its chain.
std::uint32_t ReadFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t at, void* buffer, std::uint32_t count, std::uint32_t& done);
// The file's whole content.
std::uint32_t ReadWhole(Volume& volume, const Entry& file, std::string& out);
// Puts content in the file's place all at once: new clusters and their chain in every table,
// durable; then the entry (size, start, write time and date: date and time are the host's
// packed ones), durable; then the old chain freed. beforeSwitch is asked just before the
// entry is written: anything but NO_ERROR stops the replace there, with that status, the
// entry untouched.
std::uint32_t ReplaceFile(Volume& volume, Entry& file, std::string_view content, std::uint16_t date,
                          std::uint16_t time, std::uint32_t (*beforeSwitch)(Image& image));
// Whether content would fit the volume in place of the file.
std::uint32_t CheckRoom(Volume& volume, const Entry& file, std::uint64_t size);

// The host's time of a packed date and time, in seconds since 1970 (UTC).
std::int64_t SecondsOf(std::uint16_t date, std::uint16_t time);

} // namespace sim::fat
