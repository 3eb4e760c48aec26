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

// Bytes of a directory read at most at once, and kept.
constexpr std::uint32_t kDirectoryRun = 64 * 1024;

// A name looked for, and its first letter in either case: the first byte of an entry tells
// most entries apart without spelling their names out.
struct Sought {
    explicit Sought(std::string_view n)
        : name(n), upper(n.empty() ? 0 : FoldCase(static_cast<unsigned char>(n[0]))),
          lower(upper >= 'A' && upper <= 'Z' ? static_cast<unsigned char>(upper - 'A' + 'a')
                                             : upper) {}
    std::string_view name;
    unsigned char upper;
    unsigned char lower;
};

// Looks through bytes of a directory's entries, which lie at at on the volume; ended is set at
// the entry that ends the directory, and at an exact match.
void SearchBytes(const Volume& volume, std::uint64_t at, const unsigned char* bytes,
                 std::size_t size, const Sought& sought, Entry& out, bool& found, bool& ended) {
    if (sought.name.empty()) {
        return;
    }
    const unsigned char upper = sought.upper;
    const unsigned char lower = sought.lower;
    for (std::size_t e = 0; e + kEntrySize <= size; e += kEntrySize) {
        const unsigned char* raw = bytes + e;
        const unsigned char first = raw[kEntryName];
        if (first == 0x00) {
            ended = true;
            return;
        }
        // The first byte passes most entries over (a blank one, which the spelling drops, only
        // the spelling can tell).
        const unsigned char letter = first == 0x05 ? kDeleted : first;
        if ((letter != upper && letter != lower && letter != ' ') || first == kDeleted ||
            raw[kEntryAttributes] == kLongName || (raw[kEntryAttributes] & kVolumeLabel) != 0) {
            continue;
        }
        Entry entry;
        Decode(volume, at + e, raw, entry);
        if (entry.name == "." || entry.name == ".." ||
            !SameNameIgnoringCase(entry.name, sought.name)) {
            continue;
        }
        // An exact match wins over one without case; short names rarely differ so.
        if (!found || entry.name == sought.name) {
            out = entry;
            found = true;
        }
        if (entry.name == sought.name) {
            ended = true;
            return;
        }
    }
}

// FAT12 and FAT16: the root is the fixed region after the tables, read from its start as far
// as a search needs it, each read twice as long as the one before, and kept.
std::uint32_t SearchFixedRoot(Volume& volume, const Sought& sought, Entry& out, bool& found) {
    bool ended = false;
    for (std::size_t searched = 0; !ended;) {
        std::string& kept = volume.fixedRoot;
        if (searched == kept.size()) {
            if (kept.size() == volume.rootBytes) {
                break;
            }
            const std::size_t more =
                std::min<std::size_t>({std::max<std::size_t>(kept.size(), volume.sectorSize),
                                       kDirectoryRun, volume.rootBytes - kept.size()});
            const std::size_t had = kept.size();
            kept.resize(had + more);
            const std::uint32_t rc = ReadDisk(volume.disk, volume.rootStart + had,
                                              kept.data() + had, static_cast<std::uint32_t>(more));
            if (rc != NO_ERROR) {
                kept.resize(had);
                return rc;
            }
        }
        SearchBytes(volume, volume.rootStart + searched,
                    reinterpret_cast<const unsigned char*>(kept.data()) + searched,
                    kept.size() - searched, sought, out, found, ended);
        searched = kept.size();
    }
    return NO_ERROR;
}

// The bytes of a directory's cluster where they are kept, or nullptr.
const unsigned char* KeptCluster(const Volume& volume, std::uint32_t cluster) {
    auto run = volume.directories.upper_bound(cluster);
    if (run == volume.directories.begin()) {
        return nullptr;
    }
    --run;
    const std::uint64_t index = cluster - run->first;
    return index < run->second.size / volume.clusterSize
               ? run->second.bytes.get() + index * volume.clusterSize
               : nullptr;
}

// Keeps the directory's cluster, read with the clusters that follow it in its chain where they
// lie next to each other on the disk, up to ahead of them in one read.
std::uint32_t KeepCluster(Volume& volume, std::uint32_t cluster, std::uint32_t ahead) {
    std::uint32_t count = 1;
    for (std::uint32_t at = cluster; count < ahead; ++count, ++at) {
        // Damage ahead is left to the walk, which may stop before it.
        std::uint32_t next = 0;
        if (TableEntry(volume, at, next) != NO_ERROR || next != at + 1 ||
            next > volume.clusters + 1 || KeptCluster(volume, next) != nullptr) {
            break;
        }
    }
    KeptBytes run;
    run.size = std::size_t{count} * volume.clusterSize;
    run.bytes = std::make_unique_for_overwrite<unsigned char[]>(run.size);
    const std::uint32_t rc = ReadDisk(volume.disk, ClusterOffset(volume, cluster), run.bytes.get(),
                                      static_cast<std::uint32_t>(run.size));
    if (rc == NO_ERROR) {
        volume.directories.emplace(cluster, std::move(run));
    }
    return rc;
}

std::uint32_t Search(Volume& volume, const Entry& directory, const Sought& sought, Entry& out,
                     bool& found) {
    found = false;
    if (directory.start == 0) {
        return SearchFixedRoot(volume, sought, out, found);
    }
    // One cluster at a time, each once: a directory that comes back to a cluster it has
    // passed is refused there, at the cost of the clusters it really has. Those not kept yet
    // are read in runs, each twice as long as the one before.
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t ahead = 1;
    const std::uint32_t most = std::max<std::uint32_t>(1, kDirectoryRun / volume.clusterSize);
    bool ended = false;
    for (std::uint32_t cluster = directory.start; !ended;) {
        if (cluster < 2 || cluster > volume.clusters + 1 || !seen.insert(cluster).second) {
            return ERROR_READ_FAULT;
        }
        const unsigned char* bytes = KeptCluster(volume, cluster);
        if (bytes == nullptr) {
            const std::uint32_t rc = KeepCluster(volume, cluster, ahead);
            if (rc != NO_ERROR) {
                return rc;
            }
            ahead = std::min(ahead * 2, most);
            bytes = KeptCluster(volume, cluster);
        }
        SearchBytes(volume, ClusterOffset(volume, cluster), bytes, volume.clusterSize, sought, out,
                    found, ended);
        std::uint32_t next = 0;
        if (!ended) {
            const std::uint32_t rc = TableEntry(volume, cluster, next);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
        if (!ended && EndOfChain(volume, next)) {
            break;
        }
        cluster = next;
    }
    return NO_ERROR;
}

} // namespace

// A name is looked for once while what is kept of the volume holds: a run resolves the same
// paths again and again.
std::uint32_t FindEntry(Volume& volume, const Entry& directory, std::string_view name, Entry& out,
                        bool& found) {
    std::pair<std::uint32_t, std::string> key(directory.start, name);
    const auto known = volume.found.find(key);
    if (known != volume.found.end()) {
        found = known->second.has_value();
        if (found) {
            out = *known->second;
        }
        return NO_ERROR;
    }
    const std::uint32_t rc = Search(volume, directory, Sought(name), out, found);
    if (rc == NO_ERROR) {
        volume.found.emplace(std::move(key), found ? std::optional<Entry>(out) : std::nullopt);
    }
    return rc;
}

std::uint32_t ReadEntry(Volume& volume, std::uint64_t offset, Entry& out) {
    unsigned char raw[kEntrySize];
    const std::uint32_t rc = ReadDisk(volume.disk, offset, raw, sizeof raw);
    if (rc == NO_ERROR) {
        Decode(volume, offset, raw, out);
    }
    return rc;
}

std::uint32_t ReadEntrySector(Volume& volume, std::uint64_t offset, std::string& sector,
                              Entry& out) {
    // The whole sector: a sector is what the disk writes at once, and the switch writes it
    // as it is on the image but for the entry.
    const std::uint64_t sectorAt = offset / volume.sectorSize * volume.sectorSize;
    sector.assign(volume.sectorSize, '\0');
    const std::uint32_t rc = ReadDisk(volume.disk, sectorAt, sector.data(), volume.sectorSize);
    if (rc == NO_ERROR) {
        Decode(volume, offset,
               reinterpret_cast<const unsigned char*>(sector.data()) + (offset - sectorAt), out);
    }
    return rc;
}

std::uint32_t WriteEntry(Volume& volume, const Entry& entry, std::string& sector) {
    const std::uint64_t sectorAt = entry.offset / volume.sectorSize * volume.sectorSize;
    std::memcpy(sector.data() + (entry.offset - sectorAt), entry.raw, sizeof entry.raw);
    return WriteDisk(volume.disk, sectorAt, sector.data(), volume.sectorSize);
}

} // namespace sim::fat
