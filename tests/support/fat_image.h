// SPDX-License-Identifier: MIT
// FAT images made in a test with the tools that are not ours: mkfs.fat makes them, mtools puts
// files in and reads them out, fsck.fat checks them. Every step has a deadline. Nothing here
// needs root.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Why the image tools cannot be used here, or "" when they can.
std::string ImageToolsMissing();

enum class FatKind { Fat12, Fat16, Fat32 };
const char* NameOf(FatKind kind);

// A new volume of size bytes in the file at path, as mkfs.fat makes it (the same in every
// run): sectors of sectorSize bytes, clusterSectors of them a cluster, hiddenSectors before it
// on its disk.
void MakeFatVolume(const std::string& path, FatKind kind, std::uint64_t size, int clusterSectors,
                   std::uint64_t hiddenSectors = 0, std::uint32_t sectorSize = 512);

// An entry of a disk's partition table, in sectors of 512 bytes.
struct PartitionEntry {
    std::uint32_t start = 0;
    std::uint32_t sectors = 0;
    unsigned char type = 0x01;
};

// An image of one FAT volume at path, or a disk with partitions of FAT volumes.
class FatImage {
  public:
    // A bare volume of the kind, filling a new file at path.
    FatImage(const std::string& path, FatKind kind);
    // A disk with an MBR and one FAT volume per kind, each in a partition of its own.
    FatImage(const std::string& path, const std::vector<FatKind>& partitions);
    // The bare volume that the file at path holds already.
    struct Existing {};
    FatImage(const std::string& path, Existing);
    // A disk of size bytes whose partition table holds the entries, each partition's bytes
    // laid at its entry's start whatever their length: a volume need not fit its entry.
    struct Part {
        PartitionEntry entry;
        std::string bytes;
    };
    FatImage(const std::string& path, std::uint64_t size, const std::vector<Part>& parts);
    // The disk that the file at path holds already, its volumes laid by hand where the table
    // and its chain of logical partitions say: volume n (from 1, whatever the table numbers it)
    // at offsets[n - 1], of sizes[n - 1] bytes.
    struct Laid {
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> sizes;
    };
    FatImage(const std::string& path, const Laid& volumes);

    const std::string& Path() const {
        return path_;
    }
    // The image of partition n (1 to 4) for mtools ("img@@offset"), or of the bare volume.
    std::string Spec(int partition = 0) const;
    std::uint64_t Offset(int partition = 0) const;
    std::uint64_t Size(int partition = 0) const;

    // Puts a file in (its directories made as needed), replacing one that is there.
    void Put(const std::string& path, const std::string& bytes, int partition = 0) const;
    void MakeDir(const std::string& path, int partition = 0) const;
    // Puts count small files FILE<n>.TXT into the directory, in one go.
    void Fill(const std::string& dir, int count, int partition = 0) const;
    void Delete(const std::string& path, int partition = 0) const;
    // Takes every free cluster of the volume with one file of that name in its root.
    void FillFreeSpace(const std::string& name, int partition = 0) const;
    // The file's bytes as mtype reads them, or "" with a failure.
    std::string Type(const std::string& path, int partition = 0) const;
    // mdir's listing of a directory (or mattrib's of a file with attributes).
    std::string Dir(const std::string& path, int partition = 0) const;
    void SetAttribute(const std::string& path, const std::string& flag, int partition = 0) const;
    // The file's clusters, in order, as mshowfat gives them.
    std::vector<std::uint32_t> Clusters(const std::string& path, int partition = 0) const;
    // fsck.fat -n on the volume: "" when it finds nothing to say but its banner and summary,
    // else what it said.
    std::string Check(int partition = 0) const;

    // The image's bytes, whole, and put back.
    std::string Bytes() const;
    void SetBytes(const std::string& bytes) const;

    // The layout from the boot sector, as a test that damages a volume needs it.
    struct Layout {
        std::uint64_t base = 0;
        std::uint32_t sectorSize = 0;
        std::uint32_t clusterSize = 0;
        std::uint64_t fatStart = 0;
        std::uint64_t fatBytes = 0;
        std::uint32_t fatCopies = 0;
        std::uint64_t dataStart = 0;
        int bits = 0;
    };
    Layout LayoutOf(int partition = 0) const;
    // Sets a table entry in every copy.
    void SetFatEntry(int partition, std::uint32_t cluster, std::uint32_t value) const;
    // Sets a table entry in one copy (0 the first) and leaves the others as they are.
    void SetFatEntryIn(int partition, std::uint32_t copy, std::uint32_t cluster,
                       std::uint32_t value) const;
    // A table entry as one copy holds it.
    std::uint32_t FatEntry(int partition, std::uint32_t copy, std::uint32_t cluster) const;
    // Rewrites entry n (1 to 4) of a disk's partition table; the partition's offset and size
    // follow it.
    void SetPartitionEntry(int n, const PartitionEntry& entry);
    // The offset in the image of the directory entry whose 11-byte short name is given
    // ("CONFIG  SYS"), found in the volume's bytes; 0 when there is none.
    std::uint64_t EntryOffset(const std::string& shortName, int partition = 0) const;

    // What the volume's own tables and directories say of its clusters, as a checker's
    // findings are judged by it.
    struct Owners {
        std::set<std::uint32_t> owned;     // in the chain of a file or directory, in any copy
        std::set<std::uint32_t> differing; // entries (clusters, or 0 and 1) the copies differ in
    };
    Owners OwnersOf(int partition = 0) const;

  private:
    bool Mtools(std::vector<std::string> args, std::string* output = nullptr) const;

    std::string path_;
    std::vector<std::uint64_t> offsets_; // of partitions 1.., or of the bare volume
    std::vector<std::uint64_t> sizes_;
    bool disk_ = false;
};

// Whether what fsck.fat -n said of a volume finds nothing but clusters of no file, which an
// interrupted replace may leave: reclaimed clusters, an entry out of range in a cluster of no
// file, table copies that differ only in clusters of no file, and FAT32's free count, which a
// replace leaves unknown. owners is the volume as it was checked.
bool OnlyLostClusters(const std::string& said, const FatImage::Owners& owners);

// The full path of a tool, or "" (mkfs.fat lives in sbin, which a user's PATH may lack).
std::string FindTool(const std::string& name);
// Runs a tool (found in PATH or sbin) with a deadline; its output goes to output when given.
bool RunTool(const std::vector<std::string>& args, std::string* output = nullptr,
             int timeoutMs = 20000);
