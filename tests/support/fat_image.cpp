// SPDX-License-Identifier: MIT
#include "support/fat_image.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

// Builds FAT volumes and partitioned disks with mkfs.fat, works on their files through mtools, and
// edits tables and directory entries directly where a test needs a state the tools would not make.
// Programs are found by FindTool, which also tries the system directories, and run through
// RunTool. An image keeps its path and, per partition, a byte offset and size, from which Spec
// addresses mtools and LayoutOf rereads the boot sector. Check returns what fsck.fat said, and
// OnlyLostClusters judges such words against the clusters that OwnersOf reached from the
// directories.
std::string FindTool(const std::string& name) {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        const std::string path = dir + "/" + name;
        if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

namespace {

// 1 MiB is 2048 sectors of 512 bytes: the first partition starts there, which leaves room for the
// table in sector 0.
constexpr std::uint64_t kPartitionAlign = 1024 * 1024;

// count bytes of the file from at, or fewer where it ends: a volume's boot sector or table
// without reading all of a large image.
std::string ReadFileAt(const std::string& path, std::uint64_t at, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // A read that meets the end of the file sets the stream's fail state, and gcount then says how
    // much really came. A file that could not be opened gives an empty string.
    bytes.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::string ReadFile(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // A file that is missing reads as an empty one; callers cannot tell the two apart.
    return error ? "" : ReadFileAt(path, 0, static_cast<std::size_t>(size));
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Reads a little-endian number of up to four bytes, the highest byte first: 34 12 gives 0x12, then
// 0x1234. The caller must make sure that the bytes are there.
std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

struct Shape {
    const char* fatBits;
    std::uint64_t size;
    const char* cluster; // sectors per cluster
    unsigned char partitionType;
};

// The FAT width follows from the number of clusters, so size and cluster size must fit the kind:
// 2880 sectors stay below 4085 clusters, 32768 sectors in fours give at most 8192, and 81920
// single sectors leave more than 65525 after the tables.
Shape ShapeOf(FatKind kind) {
    switch (kind) {
    case FatKind::Fat12:
        return {"12", 1440 * 1024, "1", 0x01};
    case FatKind::Fat16:
        return {"16", 16 * 1024 * 1024, "4", 0x06};
    case FatKind::Fat32:
        return {"32", 40 * 1024 * 1024, "1", 0x0C};
    }
    return {"12", 1440 * 1024, "1", 0x01};
}

// A new volume of the kind's usual shape in the file at path.
void MakeVolume(const std::string& path, FatKind kind, std::uint64_t hiddenSectors) {
    const Shape shape = ShapeOf(kind);
    MakeFatVolume(path, kind, shape.size, std::stoi(shape.cluster), hiddenSectors);
}

void PutLe(std::string& b, std::size_t at, int bytes, std::uint64_t value) {
    for (int i = 0; i < bytes; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void PutPartitionEntry(std::string& disk, int n, const PartitionEntry& entry) {
    // Entries of 16 bytes start at byte 446 and n counts from 1, so the second is at 462. The
    // entry is zeroed first, which leaves its boot flag and cylinder addresses empty; only type,
    // first sector and sector count are filled in. The disk must already hold its first 512 bytes.
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(n - 1);
    disk.replace(at, 16, 16, '\0');
    disk[at + 4] = static_cast<char>(entry.type);
    PutLe(disk, at + 8, 4, entry.start);
    PutLe(disk, at + 12, 4, entry.sectors);
    disk[510] = static_cast<char>(0x55);
    disk[511] = static_cast<char>(0xAA);
}

// Where a table entry lies in the image, and its width: FAT12's straddle bytes.
std::uint64_t EntryAt(const FatImage::Layout& l, std::uint32_t copy, std::uint32_t cluster) {
    const std::uint64_t fat = l.base + l.fatStart + copy * l.fatBytes;
    // A 12-bit entry takes a byte and a half: cluster 3 begins in byte 3 + 1 = 4, halfway through
    // it, and cluster 4 at byte 6.
    return fat + (l.bits == 12 ? cluster + cluster / 2 : std::uint64_t{cluster} * (l.bits / 8));
}

void PutFatEntry(std::string& bytes, const FatImage::Layout& l, std::uint32_t copy,
                 std::uint32_t cluster, std::uint32_t value) {
    const std::uint64_t at = EntryAt(l, copy, cluster);
    if (l.bits == 12) {
        auto& lo = reinterpret_cast<unsigned char&>(bytes[at]);
        auto& hi = reinterpret_cast<unsigned char&>(bytes[at + 1]);
        // Two neighbours share a byte, and the half that belongs to the other must survive.
        // Writing 0xF00 for an odd cluster clears the high half of lo and sets hi to 0xF0; for an
        // even one lo becomes 0x00 and only the low half of hi becomes F.
        if ((cluster & 1) != 0) {
            lo = static_cast<unsigned char>((lo & 0x0F) | ((value << 4) & 0xF0));
            hi = static_cast<unsigned char>(value >> 4);
        } else {
            lo = static_cast<unsigned char>(value);
            hi = static_cast<unsigned char>((hi & 0xF0) | ((value >> 8) & 0x0F));
        }
    } else {
        // For FAT32 all 32 bits are written, including the top four, which FatEntry masks off when
        // reading.
        PutLe(bytes, at, l.bits / 8, value);
    }
}

} // namespace

void MakeFatVolume(const std::string& path, FatKind kind, std::uint64_t size, int clusterSectors,
                   std::uint64_t hiddenSectors, std::uint32_t sectorSize) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // mkfs.fat is given no size here and takes it from the file. Emptying the file before growing
    // it makes every byte zero, so nothing of an earlier image shows through.
    fs::resize_file(path, size);
    ASSERT_TRUE(
        RunTool({FindTool("mkfs.fat"), "--invariant", "-i", "1234ABCD", "-F", ShapeOf(kind).fatBits,
                 "-S", std::to_string(sectorSize), "-s", std::to_string(clusterSectors), "-h",
                 std::to_string(hiddenSectors), path}))
        << "mkfs.fat " << path;
}

bool RunTool(const std::vector<std::string>& args, std::string* output, int timeoutMs) {
    // A static is initialised once even when several threads arrive together, so the environment
    // is set a single time before the first tool starts. The children inherit the variable, which
    // makes mtools accept volumes whose geometry they would otherwise refuse.
    static const bool skipCheck = ::setenv("MTOOLS_SKIP_CHECK", "1", 1) == 0;
    static_cast<void>(skipCheck);
    // Process and thread ids in the name keep tests that run side by side from sharing a log.
    const std::string log = ::testing::TempDir() + "xjmaint-tool-" + std::to_string(::getpid()) +
                            "-" + std::to_string(::gettid()) + ".out";
    const ChildEnd end = RunCommand(args, timeoutMs, "", log);
    // The log has both streams, so the output of a failed tool includes its error message.
    if (output != nullptr) {
        *output = ReadFile(log);
    }
    std::remove(log.c_str());
    return end.Status(0);
}

std::string ImageToolsMissing() {
    for (const char* tool :
         {"mkfs.fat", "fsck.fat", "mcopy", "mtype", "mdir", "mmd", "mdel", "mattrib", "mshowfat"}) {
        if (FindTool(tool).empty()) {
            return std::string(tool) + " is not installed (packages dosfstools, mtools)";
        }
    }
    return "";
}

const char* NameOf(FatKind kind) {
    return kind == FatKind::Fat12 ? "Fat12" : (kind == FatKind::Fat16 ? "Fat16" : "Fat32");
}

FatImage::FatImage(const std::string& path, FatKind kind) : path_(path) {
    // The volume is the whole file, with no sectors before it and disk_ left false, so Check can
    // hand the file itself to fsck.fat.
    MakeVolume(path, kind, 0);
    offsets_.push_back(0);
    sizes_.push_back(ShapeOf(kind).size);
}

FatImage::FatImage(const std::string& path, const std::vector<FatKind>& partitions)
    : path_(path), disk_(true) {
    // The volumes are made apart and laid into the disk behind its partition table.
    std::string disk(kPartitionAlign, '\0');
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const Shape shape = ShapeOf(partitions[i]);
        const std::uint64_t offset = disk.size();
        const std::string part = path + ".part";
        // The volume's start goes into its own boot sector as well, so that it agrees with the
        // partition table.
        MakeVolume(part, partitions[i], offset / 512);
        disk += ReadFile(part);
        std::remove(part.c_str());
        // Padding to the next MiB aligns the following partition. A Fat12 volume at 1048576 ends
        // at 2523136, so the next one starts at 3145728, sector 6144. The table entry gives the
        // size without this padding.
        disk.resize((disk.size() + kPartitionAlign - 1) / kPartitionAlign * kPartitionAlign, '\0');
        // The table has room for four entries, so no more than four kinds may be given.
        PutPartitionEntry(disk, static_cast<int>(i) + 1,
                          {static_cast<std::uint32_t>(offset / 512),
                           static_cast<std::uint32_t>(shape.size / 512), shape.partitionType});
        offsets_.push_back(offset);
        sizes_.push_back(shape.size);
    }
    WriteFile(path, disk);
}

FatImage::FatImage(const std::string& path, std::uint64_t size, const std::vector<Part>& parts)
    : path_(path), disk_(true) {
    std::string disk(size, '\0');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t offset = std::uint64_t{parts[i].entry.start} * 512;
        // As many bytes are replaced as are copied, so the disk keeps its size, and a part that
        // reaches past the end is cut: at sector 2040 of a 1 MiB disk only 4096 bytes fit. A start
        // beyond the end makes replace throw. Where parts overlap, the later one wins.
        disk.replace(offset, std::min<std::uint64_t>(parts[i].bytes.size(), size - offset),
                     parts[i].bytes, 0, size - offset);
        // Written after the part's bytes, so the entry holds even if the part covers sector 0.
        PutPartitionEntry(disk, static_cast<int>(i) + 1, parts[i].entry);
        offsets_.push_back(offset);
        // The size is what the entry claims, whatever the number of bytes given, and may reach
        // past the end of the disk.
        sizes_.push_back(std::uint64_t{parts[i].entry.sectors} * 512);
    }
    disk.resize(size, '\0');
    WriteFile(path, disk);
}

// Writes nothing: the offsets and sizes are taken on trust from the caller. disk_ makes Check cut
// each volume out of the file.
FatImage::FatImage(const std::string& path, const Laid& volumes)
    : path_(path), offsets_(volumes.offsets), sizes_(volumes.sizes), disk_(true) {}

FatImage::FatImage(const std::string& path, Existing) : path_(path) {
    offsets_.push_back(0);
    // Throws if the file is not there, as its size is the volume's.
    sizes_.push_back(fs::file_size(path));
}

namespace {

// The number fsck.fat gives the cluster whose entry is out of range, less the cluster's own:
// learnt once from a volume with one such entry, so that the words are judged by the cluster
// meant whatever the checker's version counts from.
std::int64_t FsckNumbering() {
    static const std::int64_t shift = [] {
        constexpr std::uint32_t kProbe = 100;
        const std::string path = ::testing::TempDir() + "xjmaint-fsck-probe-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(::gettid());
        const FatImage image(path, FatKind::Fat12);
        // 0xF00 is 3840, beyond the last cluster of a 2880-sector volume but below the marks for
        // bad and end, so the checker complains about the entry of cluster 100. If it printed 98,
        // the shift would be -2.
        image.SetFatEntry(0, kProbe, 0xF00);
        const std::string said = image.Check();
        std::remove(path.c_str());
        const std::size_t at = said.find("Cluster ");
        EXPECT_NE(at, std::string::npos) << said;
        return at == std::string::npos ? std::int64_t{0}
                                       : std::stoll(said.substr(at + 8)) - std::int64_t{kProbe};
    }();
    return shift;
}

bool Owned(const FatImage::Owners& owners, std::uint32_t cluster) {
    // Numbers 0 and 1 are no data clusters but reserved entries. They count as owned so that
    // trouble in them is never excused as lost space.
    return cluster < 2 || owners.owned.count(cluster) != 0;
}

} // namespace

// Every line must be known to be harmless; the first that is not gives false, so new wording from
// the checker counts as damage. Empty text gives true.
bool OnlyLostClusters(const std::string& said, const FatImage::Owners& owners) {
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
            line.rfind("Free cluster summary uninitialized", 0) == 0 ||
            (line.rfind("Reclaimed ", 0) == 0 &&
             line.find("unused cluster") != std::string::npos) ||
            line == "Leaving filesystem unchanged." || line.find(" files, ") != std::string::npos) {
            continue;
        }
        // "Cluster 2728 out of range (3840 > 2848). Setting to EOF."
        if (line.rfind("Cluster ", 0) == 0 && line.find(" out of range (") != std::string::npos) {
            // With a shift of -2, the words "Cluster 2728" mean cluster 2730. A result below zero
            // is refused before the cast could turn it into a large cluster number.
            const std::int64_t cluster = std::stoll(line.substr(8)) - FsckNumbering();
            if (cluster >= 0 && !Owned(owners, static_cast<std::uint32_t>(cluster))) {
                continue;
            }
            return false;
        }
        // "FATs differ but appear to be intact." then "  Using first FAT."
        if (line == "FATs differ but appear to be intact." || line == "  Using first FAT.") {
            // If the checker sees a difference that OwnersOf did not find, the empty set must not
            // pass as "all lost", so it starts as false.
            bool lostOnly = !owners.differing.empty();
            for (const std::uint32_t cluster : owners.differing) {
                lostOnly = lostOnly && !Owned(owners, cluster);
            }
            if (lostOnly) {
                continue;
            }
        }
        return false;
    }
    return true;
}

FatImage::Owners FatImage::OwnersOf(int partition) const {
    // Only the tables and the directories are read: a FAT32 image is 40 MiB, checked often.
    const Layout l = LayoutOf(partition);
    // All copies lie one after another in this string, so positions in it count from the first
    // table and not from the start of the image.
    const std::string tables = ReadFileAt(path_, l.base + l.fatStart, l.fatCopies * l.fatBytes);
    // Clusters are numbered from 2, so the last is the count plus one: 2847 clusters end at 2848.
    const std::uint32_t last =
        static_cast<std::uint32_t>((Size(partition) - l.dataStart) / l.clusterSize + 1);
    // The end-of-chain marks lie above the bad mark, so one comparison with it catches both.
    const std::uint32_t bad = l.bits == 12 ? 0xFF7 : (l.bits == 16 ? 0xFFF7 : 0x0FFFFFF7);
    auto entry = [&](std::uint32_t copy, std::uint32_t cluster) {
        const std::uint64_t fat = copy * l.fatBytes;
        if (l.bits == 12) {
            // The two bytes hold this entry and half of a neighbour: an odd cluster has the upper
            // 12 bits, an even one the lower 12.
            const std::uint32_t pair = Le(tables, fat + cluster + cluster / 2, 2);
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        const std::uint32_t value =
            Le(tables, fat + std::uint64_t{cluster} * (l.bits / 8), l.bits / 8);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return l.bits == 32 ? value & 0x0FFFFFFF : value;
    };
    Owners owners;
    const std::uint64_t entries = l.fatBytes * 8 / static_cast<unsigned>(l.bits);
    for (std::uint32_t copy = 1; copy < l.fatCopies; ++copy) {
        // Comparing whole copies first spares the entry-by-entry pass when they agree, which is
        // the usual case.
        if (tables.compare(copy * l.fatBytes, l.fatBytes, tables, 0, l.fatBytes) == 0) {
            continue;
        }
        // A table may have more entries than the volume has clusters: 4608 bytes hold 3072 entries
        // of 12 bits. Those after the last cluster are ignored, while the reserved first two are
        // compared as well.
        for (std::uint32_t cluster = 0; cluster < entries && cluster <= last; ++cluster) {
            if (entry(copy, cluster) != entry(0, cluster)) {
                owners.differing.insert(cluster);
            }
        }
    }
    // Every chain from a start, as each copy of the table has it, up to its end, a free or
    // bad entry, one out of range or a cluster met before.
    auto chains = [&](std::uint32_t start) {
        std::vector<std::uint32_t> clusters;
        for (std::uint32_t copy = 0; copy < l.fatCopies; ++copy) {
            std::set<std::uint32_t> seen;
            // A cluster is recorded before its entry is followed, so the last of a chain is owned
            // too. The set is new for each copy: it stops a chain that runs in a ring, yet lets
            // the next copy walk the same clusters again.
            for (std::uint32_t c = start; c >= 2 && c <= last && seen.insert(c).second;
                 c = entry(copy, c)) {
                owners.owned.insert(c);
                clusters.push_back(c);
                if (entry(copy, c) >= bad) {
                    break;
                }
            }
        }
        // Clusters on which the copies agree are listed once per copy: a chain 5, 6 in two equal
        // tables gives 5, 6, 5, 6. A directory's entries are then read twice, which adds nothing
        // to the sets.
        return clusters;
    };
    auto clusterBytes = [&](const std::vector<std::uint32_t>& clusters) {
        std::string bytes;
        for (const std::uint32_t c : clusters) {
            // The data area begins with cluster 2, hence the subtraction.
            bytes += ReadFileAt(path_, l.base + l.dataStart + std::uint64_t{c - 2} * l.clusterSize,
                                l.clusterSize);
        }
        return bytes;
    };
    // The directories' entries, from the root: FAT32's is a chain, the others' a region of
    // its own.
    std::vector<std::string> pending;
    if (l.bits == 32) {
        // Byte 44 of a FAT32 boot sector holds the first cluster of the root directory.
        pending.push_back(clusterBytes(chains(Le(ReadFileAt(path_, l.base + 44, 4), 0, 4))));
    } else {
        // The fixed root directory fills the space between the last table and the data area.
        const std::uint64_t rootStart = l.fatStart + l.fatCopies * l.fatBytes;
        pending.push_back(ReadFileAt(path_, l.base + rootStart,
                                     static_cast<std::size_t>(l.dataStart - rootStart)));
    }
    std::set<std::uint32_t> directories;
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        for (std::size_t e = 0; e + 32 <= dir.size(); e += 32) {
            const auto first = static_cast<unsigned char>(dir[e]);
            const auto attributes = static_cast<unsigned char>(dir[e + 11]);
            // Skips unused and deleted entries, long-name pieces and volume labels, none of which
            // own clusters here, and the dot entries, which lead back to directories already
            // known. An unused entry does not end the walk: the string may go on with the
            // directory as another copy of the table has it.
            if (first == 0x00 || first == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0 ||
                first == '.') {
                continue;
            }
            // FAT32 keeps the upper half of the first cluster at byte 20: halves of 1 and 2 make
            // 65538. The other kinds leave it out. An empty file has start 0, for which chains
            // records nothing.
            const std::uint32_t start =
                Le(dir, e + 26, 2) | (l.bits == 32 ? Le(dir, e + 20, 2) << 16 : 0);
            const std::vector<std::uint32_t> clusters = chains(start);
            // Files have had their chains marked by now; only directories are read further, and
            // each start once, so directories that point at each other cannot keep the loop going.
            if ((attributes & 0x10) != 0 && directories.insert(start).second) {
                pending.push_back(clusterBytes(clusters));
            }
        }
    }
    return owners;
}

std::uint64_t FatImage::Offset(int partition) const {
    // Partitions count from 1, and 0 means the first as well, which suits an image without a
    // table. A number that is not there makes at() throw.
    return offsets_.at(partition == 0 ? 0 : static_cast<std::size_t>(partition - 1));
}

std::uint64_t FatImage::Size(int partition) const {
    return sizes_.at(partition == 0 ? 0 : static_cast<std::size_t>(partition - 1));
}

std::string FatImage::Spec(int partition) const {
    const std::uint64_t offset = Offset(partition);
    // mtools take a byte offset after "@@", as in disk.img@@1048576 for a partition at sector
    // 2048.
    return offset == 0 ? path_ : path_ + "@@" + std::to_string(offset);
}

bool FatImage::Mtools(std::vector<std::string> args, std::string* output) const {
    args[0] = FindTool(args[0]);
    return RunTool(args, output);
}

void FatImage::Put(const std::string& path, const std::string& bytes, int partition) const {
    const std::size_t slash = path.rfind('/');
    // A slash at the very front names only the root, which needs no making.
    if (slash != std::string::npos && slash > 0) {
        MakeDir(path.substr(0, slash), partition);
    }
    const std::string source = path_ + ".put";
    WriteFile(source, bytes);
    // With -o an existing file is replaced without a question, which nobody could answer, as tools
    // run with /dev/null for input.
    EXPECT_TRUE(Mtools({"mcopy", "-o", "-i", Spec(partition), source, "::/" + path}))
        << "mcopy " << path;
    std::remove(source.c_str());
}

void FatImage::MakeDir(const std::string& path, int partition) const {
    std::string made;
    std::istringstream names(path);
    for (std::string name; std::getline(names, name, '/');) {
        made += "/" + name;
        std::string listing;
        // Each level is looked for first, because mmd fails on a directory that exists. "A/B" is
        // tried as "/A" and then "/A/B".
        if (!Mtools({"mdir", "-i", Spec(partition), "::" + made}, &listing)) {
            EXPECT_TRUE(Mtools({"mmd", "-i", Spec(partition), "::" + made})) << "mmd " << made;
        }
    }
}

void FatImage::Fill(const std::string& dir, int count, int partition) const {
    MakeDir(dir, partition);
    const std::string sources = path_ + ".fill";
    fs::create_directories(sources);
    std::vector<std::string> args = {"mcopy", "-i", Spec(partition)};
    for (int i = 0; i < count; ++i) {
        // FILE with up to four digits fits a short name, so each file takes one directory entry;
        // from FILE10000 on, long-name entries are added.
        const std::string file = sources + "/FILE" + std::to_string(i) + ".TXT";
        WriteFile(file, "x");
        args.push_back(file);
    }
    args.push_back("::/" + dir + "/");
    // One mcopy takes all the files, since starting one for each would make large counts slow.
    EXPECT_TRUE(Mtools(args)) << "mcopy into " << dir;
    fs::remove_all(sources);
}

void FatImage::Delete(const std::string& path, int partition) const {
    EXPECT_TRUE(Mtools({"mdel", "-i", Spec(partition), "::/" + path})) << "mdel " << path;
}

std::string FatImage::Type(const std::string& path, int partition) const {
    std::string bytes;
    EXPECT_TRUE(Mtools({"mtype", "-i", Spec(partition), "::/" + path}, &bytes))
        << "mtype " << path << ": " << bytes;
    return bytes;
}

std::string FatImage::Dir(const std::string& path, int partition) const {
    std::string listing;
    EXPECT_TRUE(Mtools({"mdir", "-i", Spec(partition), "::/" + path}, &listing))
        << "mdir " << path << ": " << listing;
    return listing;
}

void FatImage::SetAttribute(const std::string& path, const std::string& flag, int partition) const {
    EXPECT_TRUE(Mtools({"mattrib", "-i", Spec(partition), flag, "::/" + path}))
        << "mattrib " << flag << " " << path;
}

std::vector<std::uint32_t> FatImage::Clusters(const std::string& path, int partition) const {
    std::string shown;
    EXPECT_TRUE(Mtools({"mshowfat", "-i", Spec(partition), "::/" + path}, &shown)) << shown;
    // "::/NAME <3> <5> <8-9>"
    std::vector<std::uint32_t> clusters;
    for (std::size_t at = shown.find('<'); at != std::string::npos; at = shown.find('<', at)) {
        const std::size_t end = shown.find('>', at);
        const std::string range = shown.substr(at + 1, end - at - 1);
        // "8-9" splits at the dash and adds 8 and 9; a single "3" is both first and last.
        const std::size_t dash = range.find('-');
        const auto first = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
        const auto last = dash == std::string::npos
                              ? first
                              : static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
        for (std::uint32_t c = first; c <= last; ++c) {
            clusters.push_back(c);
        }
        at = end;
    }
    return clusters;
}

void FatImage::FillFreeSpace(const std::string& name, int partition) const {
    const std::string listing = Dir("", partition);
    const std::size_t free = listing.find("bytes free");
    ASSERT_NE(free, std::string::npos) << listing;
    std::string digits;
    // mdir groups the digits with spaces, so they are collected from the start of the line up to
    // the words: "1 457 664 bytes free" gives 1457664.
    for (std::size_t at = listing.rfind('\n', free - 2) + 1; at < free; ++at) {
        if (listing[at] >= '0' && listing[at] <= '9') {
            digits += listing[at];
        }
    }
    // The file must go into a directory that exists: making one would use up a cluster after the
    // free space was measured.
    Put(name, std::string(std::stoul(digits), 'f'), partition);
    ASSERT_NE(Dir("", partition).find(" 0 bytes free"), std::string::npos) << Dir("", partition);
}

std::string FatImage::Check(int partition) const {
    // fsck.fat takes no offset: a partition is checked in a copy of its own.
    std::string target = path_;
    if (disk_) {
        target = path_ + ".check";
        WriteFile(target, Bytes().substr(Offset(partition), Size(partition)));
    }
    std::string said;
    // With -n the checker changes nothing, so a damaged image is still damaged afterwards.
    const bool clean = RunTool({FindTool("fsck.fat"), "-n", target}, &said);
    if (disk_) {
        std::remove(target.c_str());
    }
    // Clean is silent: its banner and the summary of files and clusters alone. A note that it
    // takes for no fault (FAT32's free count unknown, say) is said too.
    bool silent = true;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        silent = silent && (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                            line.find(" files, ") != std::string::npos);
    }
    // An exit code of success with an extra note still returns the words, and a failure without
    // words gets some, so "" means clean and nothing else.
    return clean && silent ? "" : (said.empty() ? "fsck.fat failed" : said);
}

std::string FatImage::Bytes() const {
    return ReadFile(path_);
}

void FatImage::SetBytes(const std::string& bytes) const {
    // In place: the file stays the one that a drive's link names.
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    // Opening for reading as well keeps the old contents, so bytes shorter than the file leave its
    // tail as it was. The file must exist already.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path_;
}

// Nothing is cached: a boot sector that a test has changed is used from the next call on. Sector
// size and sectors per cluster are divisors below, so neither may be zero.
FatImage::Layout FatImage::LayoutOf(int partition) const {
    Layout l;
    l.base = Offset(partition);
    const std::string b = ReadFileAt(path_, l.base, 512);
    l.sectorSize = Le(b, 11, 2);
    l.clusterSize = l.sectorSize * static_cast<unsigned char>(b[13]);
    const std::uint32_t reserved = Le(b, 14, 2);
    l.fatCopies = static_cast<unsigned char>(b[16]);
    const std::uint32_t rootEntries = Le(b, 17, 2);
    // The 16-bit total is zero when the count stands in the 32-bit field, as the table size is on
    // FAT32.
    const std::uint32_t total = Le(b, 19, 2) != 0 ? Le(b, 19, 2) : Le(b, 32, 4);
    const std::uint32_t fatSectors = Le(b, 22, 2) != 0 ? Le(b, 22, 2) : Le(b, 36, 4);
    l.fatStart = std::uint64_t{reserved} * l.sectorSize;
    l.fatBytes = std::uint64_t{fatSectors} * l.sectorSize;
    // Rounded up to whole sectors: 224 entries of 32 bytes fill 14 sectors of 512. FAT32 has no
    // fixed root, so its count of 0 gives 0.
    const std::uint64_t rootSectors = (rootEntries * 32u + l.sectorSize - 1) / l.sectorSize;
    const std::uint64_t dataSector = reserved + l.fatCopies * fatSectors + rootSectors;
    l.dataStart = dataSector * l.sectorSize;
    const std::uint64_t clusters = (total - dataSector) / static_cast<unsigned char>(b[13]);
    // The count of clusters alone decides the width. With 2880 sectors, one reserved, two tables
    // of 9 and 14 for the root, data starts at sector 33 and 2847 clusters remain: FAT12.
    l.bits = clusters < 4085 ? 12 : (clusters < 65525 ? 16 : 32);
    return l;
}

void FatImage::SetFatEntry(int partition, std::uint32_t cluster, std::uint32_t value) const {
    const Layout l = LayoutOf(partition);
    std::string bytes = Bytes();
    // Writes every copy alike, so that the checker does not also find the tables differing;
    // SetFatEntryIn is for that case.
    for (std::uint32_t copy = 0; copy < l.fatCopies; ++copy) {
        PutFatEntry(bytes, l, copy, cluster, value);
    }
    SetBytes(bytes);
}

void FatImage::SetFatEntryIn(int partition, std::uint32_t copy, std::uint32_t cluster,
                             std::uint32_t value) const {
    const Layout l = LayoutOf(partition);
    ASSERT_LT(copy, l.fatCopies);
    std::string bytes = Bytes();
    PutFatEntry(bytes, l, copy, cluster, value);
    SetBytes(bytes);
}

std::uint32_t FatImage::FatEntry(int partition, std::uint32_t copy, std::uint32_t cluster) const {
    const Layout l = LayoutOf(partition);
    // Four bytes are enough for the widest entry; the narrower kinds use the first two of them.
    const std::string bytes = ReadFileAt(path_, EntryAt(l, copy, cluster), 4);
    if (l.bits == 12) {
        const std::uint32_t pair = Le(bytes, 0, 2);
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    return Le(bytes, 0, l.bits / 8) & (l.bits == 32 ? 0x0FFFFFFFu : 0xFFFFu);
}

void FatImage::SetPartitionEntry(int n, const PartitionEntry& entry) {
    ASSERT_TRUE(disk_ && n >= 1 && n <= 4) << "no partition " << n;
    std::string bytes = Bytes();
    PutPartitionEntry(bytes, n, entry);
    SetBytes(bytes);
    const auto index = static_cast<std::size_t>(n - 1);
    // A new number may leave a gap: setting entry 4 on a disk with two partitions grows both lists
    // to four, and partition 3 stands at offset 0 with size 0. Only the table in the image
    // changes, not the volumes.
    offsets_.resize(std::max(offsets_.size(), index + 1));
    sizes_.resize(offsets_.size());
    offsets_[index] = std::uint64_t{entry.start} * 512;
    sizes_[index] = std::uint64_t{entry.sectors} * 512;
}

// The name must be as it is stored, without a dot and padded with spaces, as in "CONFIG  SYS". The
// result counts from the start of the image, and 0 means not found, as a boot sector or partition
// table is there.
std::uint64_t FatImage::EntryOffset(const std::string& shortName, int partition) const {
    const std::string bytes = Bytes();
    const std::uint64_t begin = Offset(partition);
    const std::uint64_t end = begin + Size(partition);
    for (std::size_t at = bytes.find(shortName, begin); at != std::string::npos && at < end;
         at = bytes.find(shortName, at + 1)) {
        // An entry starts at a multiple of 32 and is not a long-name entry.
        if ((at - begin) % 32 == 0 && static_cast<unsigned char>(bytes[at + 11]) != 0x0F) {
            return at;
        }
    }
    return 0;
}
