// SPDX-License-Identifier: MIT
// FAT images for bench/image.sh, read and changed by hand as the format describes them, apart
// from the code under measure:
//   fat_shape fill IMAGE OFFSET PERCENT
//     marks free clusters in use, in chains of a thousand that belong to no file, from the
//     lowest up, in every copy of the table, until PERCENT of the clusters are in use: a volume
//     that fills from its start, its free clusters at its end.
//   fat_shape entries IMAGE OFFSET COUNT
//     puts COUNT entries of empty files (FILE0.TXT on) into the root directory of a new FAT32
//     volume, its chain growing over the clusters after its own, so that what is put there
//     after them lies behind them.
//   fat_shape forget-hint IMAGE OFFSET
//     sets FAT32's next-free hint to "unknown": mtools then allocates from the start, where
//     the gaps are.
//   fat_shape metadata IMAGE OFFSET
//     the bytes of the image from its start to the end of the volume's root directory: all
//     that a run writes but for the free clusters that its new content takes, so that putting
//     them back puts back the volume as it was.
//   fat_shape minimum BEFORE AFTER OFFSET DISK
//     the least that a first run must read and write, in bytes, for its edit of CONFIG.SYS in
//     the root of the volume at OFFSET of the image BEFORE, the edit being what AFTER holds
//     (DISK 1 when the image is a disk with a partition table, read too): "read written".
//     Read: the boot sector, the sectors of each copy of the table that hold the first entries
//     and the entries of the chains of ZORLVL.INI, of the root directory as far as it is
//     walked, and of CONFIG.SYS's old and new chains; the root directory up to the sector (or
//     cluster) that holds the later of the two entries; the clusters of both files; and, where
//     the old chain is freed, one copy of the table once. Written: the new clusters, the sectors
//     of each copy that the new chain and the old one touch, and the directory entry's sector.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Volume {
    int fd = -1;
    std::uint64_t base = 0;
    std::uint32_t sector = 0;
    std::uint32_t cluster = 0;
    std::uint32_t copies = 0;
    std::uint64_t fatStart = 0;
    std::uint64_t fatBytes = 0;
    std::uint64_t rootStart = 0;
    std::uint32_t rootBytes = 0;
    std::uint64_t dataStart = 0;
    std::uint32_t clusters = 0;
    std::uint32_t rootCluster = 0;
    int bits = 0;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fat_shape: %s\n", what);
    std::exit(2);
}

std::uint32_t Le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void ReadAt(const Volume& v, std::uint64_t at, void* out, std::size_t count) {
    if (::pread(v.fd, out, count, static_cast<off_t>(v.base + at)) != static_cast<ssize_t>(count)) {
        Fail("short read");
    }
}

void WriteAt(const Volume& v, std::uint64_t at, const void* bytes, std::size_t count) {
    if (::pwrite(v.fd, bytes, count, static_cast<off_t>(v.base + at)) !=
        static_cast<ssize_t>(count)) {
        Fail("short write");
    }
}

Volume Open(const char* path, std::uint64_t base, bool write) {
    Volume v;
    v.fd = ::open(path, write ? O_RDWR : O_RDONLY);
    if (v.fd < 0) {
        Fail("cannot open the image");
    }
    v.base = base;
    unsigned char b[512];
    ReadAt(v, 0, b, sizeof b);
    v.sector = Le(b + 11, 2);
    v.cluster = v.sector * b[13];
    v.copies = b[16];
    const std::uint64_t reserved = Le(b + 14, 2);
    const std::uint32_t rootEntries = Le(b + 17, 2);
    const std::uint64_t total = Le(b + 19, 2) != 0 ? Le(b + 19, 2) : Le(b + 32, 4);
    const std::uint64_t fatSectors = Le(b + 22, 2) != 0 ? Le(b + 22, 2) : Le(b + 36, 4);
    v.rootBytes = rootEntries * 32;
    const std::uint64_t rootSectors = (v.rootBytes + v.sector - 1) / v.sector;
    const std::uint64_t data = reserved + v.copies * fatSectors + rootSectors;
    v.clusters = static_cast<std::uint32_t>((total - data) / b[13]);
    v.bits = v.clusters < 4085 ? 12 : (v.clusters < 65525 ? 16 : 32);
    v.fatStart = reserved * v.sector;
    v.fatBytes = fatSectors * v.sector;
    v.rootStart = v.fatStart + v.copies * v.fatBytes;
    v.dataStart = data * v.sector;
    v.rootCluster = v.bits == 32 ? Le(b + 44, 4) : 0;
    return v;
}

// Where a cluster's entry begins in a copy of the table.
std::uint64_t ByteOf(const Volume& v, std::uint32_t c) {
    return v.bits == 12 ? c + c / 2 : std::uint64_t{c} * (v.bits / 8);
}

// The sectors of a copy of the table that the cluster's entry touches.
void SectorsOf(const Volume& v, std::uint32_t c, std::set<std::uint64_t>& out) {
    const std::uint64_t at = ByteOf(v, c);
    out.insert(at / v.sector);
    out.insert((at + (v.bits == 12 ? 1 : v.bits / 8 - 1)) / v.sector);
}

std::uint32_t Decode(const Volume& v, const std::string& table, std::uint32_t c) {
    const auto* p = reinterpret_cast<const unsigned char*>(table.data()) + ByteOf(v, c);
    if (v.bits == 12) {
        const std::uint32_t both = Le(p, 2);
        return (c & 1) != 0 ? both >> 4 : both & 0xFFF;
    }
    return v.bits == 16 ? Le(p, 2) : Le(p, 4) & 0x0FFFFFFF;
}

void Encode(const Volume& v, std::string& table, std::uint32_t c, std::uint32_t value) {
    auto* p = reinterpret_cast<unsigned char*>(table.data()) + ByteOf(v, c);
    if (v.bits == 12) {
        const std::uint32_t both = Le(p, 2);
        const std::uint32_t put =
            (c & 1) != 0 ? (both & 0x000F) | (value << 4) : (both & 0xF000) | (value & 0xFFF);
        p[0] = static_cast<unsigned char>(put & 0xFF);
        p[1] = static_cast<unsigned char>(put >> 8);
        return;
    }
    for (int i = 0; i < v.bits / 8; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::string Table(const Volume& v) {
    std::string table(v.fatBytes, '\0');
    ReadAt(v, v.fatStart, table.data(), table.size());
    return table;
}

std::vector<std::uint32_t> Chain(const Volume& v, const std::string& table, std::uint32_t start) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = start; c >= 2 && c <= v.clusters + 1 && chain.size() <= v.clusters;
         c = Decode(v, table, c)) {
        chain.push_back(c);
    }
    return chain;
}

std::uint64_t ClusterAt(const Volume& v, std::uint32_t c) {
    return v.dataStart + std::uint64_t{c - 2} * v.cluster;
}

struct Found {
    std::uint64_t index = 0; // of the entry, in entries from the directory's start
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    bool found = false;
};

// The root directory's entries of the two files, and the root's chain on FAT32.
void FindInRoot(const Volume& v, const std::string& table, Found& profile, Found& config,
                std::vector<std::uint32_t>& rootChain) {
    std::string root;
    if (v.bits == 32) {
        rootChain = Chain(v, table, v.rootCluster);
        for (std::uint32_t c : rootChain) {
            std::string bytes(v.cluster, '\0');
            ReadAt(v, ClusterAt(v, c), bytes.data(), bytes.size());
            root += bytes;
        }
    } else {
        root.assign(v.rootBytes, '\0');
        ReadAt(v, v.rootStart, root.data(), root.size());
    }
    for (std::uint64_t i = 0; i * 32 < root.size() && root[i * 32] != '\0'; ++i) {
        const auto* e = reinterpret_cast<const unsigned char*>(root.data()) + i * 32;
        Found* f = std::memcmp(e, "ZORLVL  INI", 11) == 0   ? &profile
                   : std::memcmp(e, "CONFIG  SYS", 11) == 0 ? &config
                                                            : nullptr;
        if (f != nullptr) {
            *f = {i, Le(e + 26, 2) | (v.bits == 32 ? Le(e + 20, 2) << 16 : 0), Le(e + 28, 4), true};
        }
    }
}

int Fill(const char* path, std::uint64_t base, double percent) {
    const Volume v = Open(path, base, true);
    std::string table = Table(v);
    std::uint64_t used = 0;
    for (std::uint32_t c = 2; c <= v.clusters + 1; ++c) {
        used += Decode(v, table, c) != 0 ? 1 : 0;
    }
    const auto want = static_cast<std::uint64_t>(v.clusters * percent / 100);
    constexpr std::uint32_t kChain = 1000;
    std::uint32_t previous = 0;
    std::uint32_t length = 0;
    for (std::uint32_t c = 2; c <= v.clusters + 1 && used < want; ++c) {
        if (Decode(v, table, c) != 0) {
            continue;
        }
        if (previous != 0) {
            Encode(v, table, previous, c);
        }
        Encode(v, table, c, v.bits == 12 ? 0xFFF : (v.bits == 16 ? 0xFFFF : 0x0FFFFFFF));
        ++used;
        previous = ++length == kChain ? 0 : c;
        length %= kChain;
    }
    for (std::uint32_t copy = 0; copy < v.copies; ++copy) {
        WriteAt(v, v.fatStart + copy * v.fatBytes, table.data(), table.size());
    }
    // The free count is no longer what FSInfo says.
    if (v.bits == 32) {
        unsigned char b[512];
        ReadAt(v, 0, b, sizeof b);
        const std::uint64_t info = std::uint64_t{Le(b + 48, 2)} * v.sector;
        const std::uint32_t free = static_cast<std::uint32_t>(v.clusters - used);
        const unsigned char count[4] = {
            static_cast<unsigned char>(free), static_cast<unsigned char>(free >> 8),
            static_cast<unsigned char>(free >> 16), static_cast<unsigned char>(free >> 24)};
        WriteAt(v, info + 488, count, sizeof count);
    }
    ::close(v.fd);
    return 0;
}

void PutLe32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t InfoSector(const Volume& v) {
    unsigned char b[512];
    ReadAt(v, 0, b, sizeof b);
    return std::uint64_t{Le(b + 48, 2)} * v.sector;
}

int Entries(const char* path, std::uint64_t base, std::uint32_t count) {
    const Volume v = Open(path, base, true);
    if (v.bits != 32) {
        Fail("entries: FAT32 only");
    }
    std::string table = Table(v);
    const std::uint32_t perCluster = v.cluster / 32;
    const std::uint32_t clusters = (count + perCluster) / perCluster; // and the end marker
    std::string root(std::uint64_t{clusters} * v.cluster, '\0');
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char* e = reinterpret_cast<unsigned char*>(root.data()) + std::uint64_t{i} * 32;
        char name[12];
        std::snprintf(name, sizeof name, "F%07u", i);
        std::memcpy(e, name, 8);
        std::memcpy(e + 8, "TXT", 3);
        e[11] = 0x20;
        e[24] = 0x21; // 1980-01-01
    }
    for (std::uint32_t c = v.rootCluster; c < v.rootCluster + clusters; ++c) {
        if (c != v.rootCluster && Decode(v, table, c) != 0) {
            Fail("entries: the clusters after the root's are not free");
        }
        Encode(v, table, c, c + 1 < v.rootCluster + clusters ? c + 1 : 0x0FFFFFFF);
    }
    WriteAt(v, ClusterAt(v, v.rootCluster), root.data(), root.size());
    for (std::uint32_t copy = 0; copy < v.copies; ++copy) {
        WriteAt(v, v.fatStart + copy * v.fatBytes, table.data(), table.size());
    }
    unsigned char unknown[8];
    PutLe32(unknown, 0xFFFFFFFF);
    PutLe32(unknown + 4, 0xFFFFFFFF);
    WriteAt(v, InfoSector(v) + 488, unknown, sizeof unknown);
    ::close(v.fd);
    return 0;
}

int ForgetHint(const char* path, std::uint64_t base) {
    const Volume v = Open(path, base, true);
    unsigned char unknown[4];
    PutLe32(unknown, 0xFFFFFFFF);
    if (v.bits == 32) {
        WriteAt(v, InfoSector(v) + 492, unknown, sizeof unknown);
    }
    ::close(v.fd);
    return 0;
}

int Metadata(const char* path, std::uint64_t base) {
    const Volume v = Open(path, base, false);
    std::uint64_t end = v.dataStart;
    if (v.bits == 32) {
        for (std::uint32_t c : Chain(v, Table(v), v.rootCluster)) {
            end = std::max(end, ClusterAt(v, c) + v.cluster);
        }
    }
    std::printf("%llu\n", static_cast<unsigned long long>(base + end));
    ::close(v.fd);
    return 0;
}

int Minimum(const char* before, const char* after, std::uint64_t base, bool disk) {
    const Volume old = Open(before, base, false);
    const Volume now = Open(after, base, false);
    const std::string oldTable = Table(old);
    const std::string newTable = Table(now);
    Found profile;
    Found config;
    Found edited;
    Found unused;
    std::vector<std::uint32_t> rootChain;
    std::vector<std::uint32_t> ignored;
    FindInRoot(old, oldTable, profile, config, rootChain);
    FindInRoot(now, newTable, unused, edited, ignored);
    if (!profile.found || !config.found || !edited.found) {
        Fail("ZORLVL.INI or CONFIG.SYS is not in the root directory");
    }
    const std::vector<std::uint32_t> profileChain = Chain(old, oldTable, profile.start);
    const std::vector<std::uint32_t> oldChain = Chain(old, oldTable, config.start);
    const std::vector<std::uint32_t> newChain = Chain(now, newTable, edited.start);
    const std::uint64_t lastEntry = std::max(profile.index, config.index);

    std::set<std::uint64_t> readSectors = {0};
    std::set<std::uint64_t> newSectors;
    std::set<std::uint64_t> oldSectors;
    for (std::uint32_t c : profileChain) {
        SectorsOf(old, c, readSectors);
    }
    const std::uint64_t rootClusters = lastEntry * 32 / old.cluster + 1;
    for (std::size_t i = 0; i + 1 < rootClusters && i < rootChain.size(); ++i) {
        SectorsOf(old, rootChain[i], readSectors);
    }
    for (std::uint32_t c : oldChain) {
        SectorsOf(old, c, oldSectors);
    }
    for (std::uint32_t c : newChain) {
        SectorsOf(now, c, newSectors);
    }
    readSectors.insert(oldSectors.begin(), oldSectors.end());
    readSectors.insert(newSectors.begin(), newSectors.end());
    const std::uint64_t directory =
        old.bits == 32 ? rootClusters * old.cluster
                       : ((lastEntry + 1) * 32 + old.sector - 1) / old.sector * old.sector;
    const std::uint64_t read = (disk ? 512 : 0) + 512 +
                               readSectors.size() * old.copies * old.sector + directory +
                               (profileChain.size() + oldChain.size()) * old.cluster +
                               (oldChain.empty() ? 0 : old.fatBytes);
    const std::uint64_t written =
        newChain.size() * now.cluster +
        (newSectors.size() + oldSectors.size()) * now.copies * now.sector + now.sector;
    std::printf("%llu %llu\n", static_cast<unsigned long long>(read),
                static_cast<unsigned long long>(written));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "fill") == 0) {
        return Fill(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtod(argv[4], nullptr));
    }
    if (argc == 5 && std::strcmp(argv[1], "entries") == 0) {
        return Entries(argv[2], std::strtoull(argv[3], nullptr, 10),
                       static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    }
    if (argc == 4 && std::strcmp(argv[1], "forget-hint") == 0) {
        return ForgetHint(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    if (argc == 4 && std::strcmp(argv[1], "metadata") == 0) {
        return Metadata(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    if (argc == 6 && std::strcmp(argv[1], "minimum") == 0) {
        return Minimum(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                       std::strcmp(argv[5], "1") == 0);
    }
    std::fprintf(stderr, "usage: fat_shape fill IMAGE OFFSET PERCENT\n"
                         "       fat_shape entries IMAGE OFFSET COUNT\n"
                         "       fat_shape forget-hint IMAGE OFFSET\n"
                         "       fat_shape metadata IMAGE OFFSET\n"
                         "       fat_shape minimum BEFORE AFTER OFFSET DISK\n");
    return 2;
}
