// SPDX-License-Identifier: MIT
// Directories: 32-byte entries in the fixed root region (FAT12, FAT16) or in a chain of
// clusters. Only short names are matched; long-name entries, deleted entries and the volume
// label are passed over, and never written.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"
#include "host/names.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace sim::fat {
namespace {

constexpr unsigned char kDeleted = 0xE5;
constexpr unsigned kLongName = 0x0F;
constexpr unsigned kVolumeLabel = 0x08;
constexpr unsigned kDirectory = 0x10;
constexpr unsigned kReadOnly = 0x01;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return std::int64_t{era} * 146097 + dayOfEra - 719468;
}

// The host's time of a packed date and time, in seconds since 1970 (UTC).
std::int64_t SecondsOf(std::uint32_t date, std::uint32_t time) {
    const unsigned month = std::clamp((date >> 5) & 0x0Fu, 1u, 12u);
    const unsigned day = std::clamp(date & 0x1Fu, 1u, 31u);
    const std::int64_t days = DaysFromCivil(static_cast<int>(1980 + (date >> 9)), month, day);
    return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
}

void Decode(const Volume& volume, std::uint64_t offset, const unsigned char* raw, Entry& out) {
    out.offset = offset;
    std::memcpy(out.raw, raw, sizeof out.raw);
    std::string base(reinterpret_cast<const char*>(raw + kEntryName), 8);
    std::string extension(reinterpret_cast<const char*>(raw + kEntryName) + 8, 3);
    if (static_cast<unsigned char>(base[0]) == 0x05) {
        base[0] = static_cast<char>(kDeleted); // a name that really begins with 0xE5
    }
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    out.name = extension.empty() ? base : base + "." + extension;
    out.directory = (raw[kEntryAttributes] & kDirectory) != 0;
    out.readOnly = (raw[kEntryAttributes] & kReadOnly) != 0;
    // The high half of the start is FAT32's alone; elsewhere another system keeps its own
    // data there.
    out.start = Le16(raw + kEntryStartLow) |
                (volume.width->highStart ? Le16(raw + kEntryStartHigh) << 16 : 0);
    out.size = Le32(raw + kEntryFileSize);
    out.modified = SecondsOf(Le16(raw + kEntryWriteDate), Le16(raw + kEntryWriteTime));
    out.created = SecondsOf(Le16(raw + kEntryCreateDate), Le16(raw + kEntryCreateTime));
    out.accessed = SecondsOf(Le16(raw + kEntryAccessDate), 0);
}

// Looks through one stretch of a directory's entries; ended is set at the entry that ends
// the directory.
std::uint32_t Search(Volume& volume, std::uint64_t at, std::uint32_t bytes, std::string_view name,
                     Entry& out, bool& found, bool& ended) {
    std::string sector(volume.sectorSize, '\0');
    for (std::uint32_t done = 0; done < bytes && !ended; done += volume.sectorSize) {
        const std::uint32_t rc = ReadDisk(volume.disk, at + done, sector.data(), volume.sectorSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
        for (std::uint32_t e = 0; e < volume.sectorSize; e += kEntrySize) {
            const unsigned char* raw = s + e;
            if (raw[kEntryName] == 0x00) {
                ended = true;
                return NO_ERROR;
            }
            if (raw[kEntryName] == kDeleted || raw[kEntryAttributes] == kLongName ||
                (raw[kEntryAttributes] & kVolumeLabel) != 0) {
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
    // One cluster at a time, each once: a directory that comes back to a cluster it has
    // passed is refused there, at the cost of the clusters it really has.
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t cluster = directory.start; !ended;) {
        if (cluster < 2 || cluster > volume.clusters + 1 || !seen.insert(cluster).second) {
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
    unsigned char raw[kEntrySize];
    const std::uint32_t rc = ReadDisk(volume.disk, offset, raw, sizeof raw);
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
    const std::uint32_t rc = ReadDisk(volume.disk, sectorAt, sector.data(), volume.sectorSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::memcpy(sector.data() + (entry.offset - sectorAt), entry.raw, sizeof entry.raw);
    return WriteDisk(volume.disk, sectorAt, sector.data(), volume.sectorSize);
}

} // namespace sim::fat
