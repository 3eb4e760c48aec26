// SPDX-License-Identifier: MIT
// Directories: 32-byte entries in the fixed root region (FAT12, FAT16) or in a chain of
// clusters. Only short names are matched; long-name entries, deleted entries and the volume
// label are passed over, and never written.
#include "host/fat/fat.h"
#include "host/host.h"
#include "host/names.h"

#include <cstring>

namespace sim::fat {
namespace {

constexpr unsigned char kDeleted = 0xE5;
constexpr unsigned kLongName = 0x0F;
constexpr unsigned kVolumeLabel = 0x08;
constexpr unsigned kDirectory = 0x10;
constexpr unsigned kReadOnly = 0x01;

std::uint32_t Le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

void Decode(const Volume& volume, std::uint64_t offset, const unsigned char* raw, Entry& out) {
    out.offset = offset;
    std::memcpy(out.raw, raw, sizeof out.raw);
    std::string base(reinterpret_cast<const char*>(raw), 8);
    std::string extension(reinterpret_cast<const char*>(raw) + 8, 3);
    if (static_cast<unsigned char>(base[0]) == 0x05) {
        base[0] = static_cast<char>(kDeleted); // a name that really begins with 0xE5
    }
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    out.name = extension.empty() ? base : base + "." + extension;
    out.directory = (raw[11] & kDirectory) != 0;
    out.readOnly = (raw[11] & kReadOnly) != 0;
    // Bytes 20 and 21 are the high word of the cluster only on FAT32; elsewhere another
    // system keeps its own data there.
    out.start = Le16(raw + 26) | (volume.bits == 32 ? Le16(raw + 20) << 16 : 0);
    out.size = Le16(raw + 28) | (Le16(raw + 30) << 16);
}

// Looks through one stretch of a directory's entries; ended is set at the entry that ends
// the directory.
std::uint32_t Search(Volume& volume, std::uint64_t at, std::uint32_t bytes, std::string_view name,
                     Entry& out, bool& found, bool& ended) {
    std::string sector(volume.sectorSize, '\0');
    for (std::uint32_t done = 0; done < bytes && !ended; done += volume.sectorSize) {
        const std::uint32_t rc = ReadVolume(volume, at + done, sector.data(), volume.sectorSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
        for (std::uint32_t e = 0; e < volume.sectorSize; e += 32) {
            const unsigned char* raw = s + e;
            if (raw[0] == 0x00) {
                ended = true;
                return NO_ERROR;
            }
            if (raw[0] == kDeleted || raw[11] == kLongName || (raw[11] & kVolumeLabel) != 0) {
                continue;
            }
            Entry entry;
            Decode(volume, at + done + e, raw, entry);
            if (entry.name == "." || entry.name == ".." ||
                !SameNameIgnoringCase(entry.name, name)) {
                continue;
            }
            // An exact match wins over one without case; short names rarely differ so.
            if (!found || entry.name == name) {
                out = entry;
                found = true;
            }
            if (entry.name == name) {
                ended = true;
                return NO_ERROR;
            }
        }
    }
    return NO_ERROR;
}

} // namespace

std::uint32_t FindEntry(Volume& volume, const Entry& directory, std::string_view name, Entry& out,
                        bool& found) {
    found = false;
    bool ended = false;
    if (directory.start == 0) {
        // FAT12 and FAT16: the root is the fixed region after the tables.
        return Search(volume, volume.rootStart, volume.rootBytes, name, out, found, ended);
    }
    // One cluster at a time: a directory that loops is refused when the loop is met.
    std::uint32_t cluster = directory.start;
    for (std::uint32_t walked = 0; !ended; ++walked) {
        if (cluster < 2 || cluster > volume.clusters + 1 || walked > volume.clusters) {
            return ERROR_READ_FAULT;
        }
        std::uint32_t rc = Search(volume, ClusterOffset(volume, cluster), volume.clusterSize, name,
                                  out, found, ended);
        std::uint32_t next = 0;
        if (rc == NO_ERROR && !ended) {
            rc = TableEntry(volume, cluster, next);
        }
        if (rc != NO_ERROR) {
            return rc;
        }
        if (!ended && EndOfChain(volume, next)) {
            break;
        }
        cluster = next;
    }
    return NO_ERROR;
}

std::uint32_t ReadEntry(Volume& volume, std::uint64_t offset, Entry& out) {
    unsigned char raw[32];
    const std::uint32_t rc = ReadVolume(volume, offset, raw, sizeof raw);
    if (rc == NO_ERROR) {
        Decode(volume, offset, raw, out);
    }
    return rc;
}

std::uint32_t WriteEntry(Volume& volume, const Entry& entry) {
    // The whole sector, as it is on the image but for the entry: a sector is what the disk
    // writes at once.
    const std::uint64_t sectorAt = entry.offset / volume.sectorSize * volume.sectorSize;
    std::string sector(volume.sectorSize, '\0');
    std::uint32_t rc = ReadVolume(volume, sectorAt, sector.data(), volume.sectorSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::memcpy(sector.data() + (entry.offset - sectorAt), entry.raw, sizeof entry.raw);
    rc = WriteVolume(volume, sectorAt, sector.data(), volume.sectorSize);
    // Written, the entry is the file's: a failed flush cannot be undone, as a directory
    // drive's cannot after its rename.
    if (rc == NO_ERROR) {
        static_cast<void>(SyncVolume(volume));
    }
    return rc;
}

} // namespace sim::fat
