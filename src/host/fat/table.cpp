// SPDX-License-Identifier: MIT
// The file allocation table: entries of 12, 16 or 28 bits, read through the sectors of the
// table that a run touches, kept as they are read, changed there, and written to each copy in
// use. A sector is compared across the copies as it is read, so the bytes written to each copy
// are that copy's own but for the change. A pass over the whole table reads it in long
// stretches that no memory keeps.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

namespace sim::fat {
namespace {

// Bytes of the table that a pass over it reads at once: whole entries of every width (a
// multiple of 3 and of 4) and whole sectors of every size.
constexpr std::uint32_t kStretch = 48 * 1024;
// Entries that a search tests together, without a branch each, before it looks closer.
constexpr std::uint32_t kGroup = 64;

std::uint64_t ByteOf12(std::uint32_t cluster) {
    return cluster + cluster / 2;
}

std::uint64_t ByteOf16(std::uint32_t cluster) {
    return std::uint64_t{cluster} * 2;
}

std::uint64_t ByteOf32(std::uint32_t cluster) {
    return std::uint64_t{cluster} * 4;
}

std::uint32_t Decode12(const unsigned char* bytes, std::uint32_t cluster) {
    const std::uint32_t both = Le16(bytes);
    return (cluster & 1) != 0 ? both >> 4 : both & 0xFFF;
}

std::uint32_t Decode16(const unsigned char* bytes, std::uint32_t /*cluster*/) {
    return Le16(bytes);
}

std::uint32_t Decode32(const unsigned char* bytes, std::uint32_t /*cluster*/) {
    return Le32(bytes) & 0x0FFFFFFF;
}

// Two entries share a byte: the neighbour's half is kept.
void Encode12(unsigned char* bytes, std::uint32_t cluster, std::uint32_t value) {
    const std::uint32_t both = Le16(bytes);
    PutLe16(bytes, (cluster & 1) != 0 ? (both & 0x000F) | ((value & 0xFFF) << 4)
                                      : (both & 0xF000) | (value & 0xFFF));
}

void Encode16(unsigned char* bytes, std::uint32_t /*cluster*/, std::uint32_t value) {
    PutLe16(bytes, value);
}

// The top four bits are reserved: kept as they are.
void Encode32(unsigned char* bytes, std::uint32_t /*cluster*/, std::uint32_t value) {
    PutLe32(bytes, (Le32(bytes) & 0xF0000000) | (value & 0x0FFFFFFF));
}

// An entry of 16 or 32 bits of a table as the processor holds such a number: on a
// little-endian one a plain load, which the compiler can do several at a time.
std::uint32_t Word16(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint16_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    return Le16(p);
}

std::uint32_t Word32(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    return Le32(p);
}

// The search of a whole table: plain loops with no call per entry, which count the free
// entries they pass on the way. FAT16's and FAT32's test groups of entries without a branch
// each, which the compiler does several to an instruction, and look entry by entry only at a
// group with a hit. FAT12's tables are small.
std::uint32_t Find12(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high,
                     std::uint32_t& free) {
    for (std::uint32_t cluster = first; cluster < first + count; ++cluster) {
        const std::uint32_t value = Decode12(bytes + (ByteOf12(cluster) - from), cluster);
        free += value == 0 ? 1U : 0U;
        if (value - low <= high - low) {
            return cluster;
        }
    }
    return first + count;
}

// The entries' places are counted in std::size_t, which cannot wrap: so the compiler knows
// that they lie one after another, and loads them together.
template <std::uint32_t (*Value)(const unsigned char*), std::size_t kSpan>
std::uint32_t FindIn(const unsigned char* p, std::uint32_t first, std::uint32_t count,
                     std::uint32_t low, std::uint32_t high, std::uint32_t& free) {
    const std::uint32_t range = high - low;
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) {
        const unsigned char* group = p + kSpan * i;
        std::uint32_t hits = 0;
        std::uint32_t zeros = 0;
        for (std::size_t j = 0; j < kGroup; ++j) {
            const std::uint32_t value = Value(group + kSpan * j);
            hits |= value - low <= range ? 1U : 0U;
            zeros += value == 0 ? 1U : 0U;
        }
        if (hits != 0) {
            break;
        }
        free += zeros;
    }
    for (; i < count; ++i) {
        const std::uint32_t value = Value(p + kSpan * i);
        free += value == 0 ? 1U : 0U;
        if (value - low <= range) {
            return first + static_cast<std::uint32_t>(i);
        }
    }
    return first + count;
}

std::uint32_t Value16(const unsigned char* p) {
    return Word16(p);
}

std::uint32_t Value32(const unsigned char* p) {
    return Word32(p) & 0x0FFFFFFF;
}

std::uint32_t Find16(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high,
                     std::uint32_t& free) {
    return FindIn<Value16, 2>(bytes + (ByteOf16(first) - from), first, count, low, high, free);
}

std::uint32_t Find32(const unsigned char* bytes, std::uint64_t from, std::uint32_t first,
                     std::uint32_t count, std::uint32_t low, std::uint32_t high,
                     std::uint32_t& free) {
    return FindIn<Value32, 4>(bytes + (ByteOf32(first) - from), first, count, low, high, free);
}

constexpr Width kFat12 = {.bits = 12,
                          .span = 2,
                          .endOfChain = 0xFF8,
                          .endMark = 0xFFF,
                          .cleanBit = 0,
                          .dirtyFlag = kDirtyFlag16,
                          .highStart = false,
                          .fixedRoot = true,
                          .byteOf = ByteOf12,
                          .decode = Decode12,
                          .encode = Encode12,
                          .find = Find12};
constexpr Width kFat16 = {.bits = 16,
                          .span = 2,
                          .endOfChain = 0xFFF8,
                          .endMark = 0xFFFF,
                          .cleanBit = 0x8000,
                          .dirtyFlag = kDirtyFlag16,
                          .highStart = false,
                          .fixedRoot = true,
                          .byteOf = ByteOf16,
                          .decode = Decode16,
                          .encode = Encode16,
                          .find = Find16};
constexpr Width kFat32 = {.bits = 32,
                          .span = 4,
                          .endOfChain = 0x0FFFFFF8,
                          .endMark = 0x0FFFFFFF,
                          .cleanBit = 0x08000000,
                          .dirtyFlag = kDirtyFlag32,
                          .highStart = true,
                          .fixedRoot = false,
                          .byteOf = ByteOf32,
                          .decode = Decode32,
                          .encode = Encode32,
                          .find = Find32};

std::uint64_t CopyStart(const Volume& volume, std::uint32_t copy) {
    return volume.fatStart + std::uint64_t{copy} * volume.fatBytes;
}

std::uint64_t TableSectors(const Volume& volume) {
    return volume.fatBytes / volume.sectorSize;
}

// Where a cluster's entry lies in the kept sectors: a FAT12 entry may straddle two sectors,
// and both must be kept. inFirst of its span bytes lie in the first, from offset on; the
// rest at the start of the next.
struct EntryPlace {
    std::uint64_t sector;
    std::size_t offset;
    unsigned inFirst;
    unsigned span;
};

EntryPlace PlaceOf(const Volume& volume, std::uint32_t cluster) {
    const std::uint64_t at = volume.width->byteOf(cluster);
    const std::size_t offset = at % volume.sectorSize;
    const unsigned span = volume.width->span;
    return {at / volume.sectorSize, offset,
            static_cast<unsigned>(std::min<std::size_t>(span, volume.sectorSize - offset)), span};
}

// The bytes of a cluster's entry as copy holds them, into bytes.
void EntryBytes(const Volume& volume, std::uint32_t cluster, std::uint32_t copy,
                unsigned char* bytes) {
    const EntryPlace place = PlaceOf(volume, cluster);
    const std::size_t base = std::size_t{copy} * volume.sectorSize;
    const std::string& first = volume.table.find(place.sector)->second.copies;
    std::memcpy(bytes, first.data() + base + place.offset, place.inFirst);
    if (place.inFirst < place.span) {
        const std::string& next = volume.table.find(place.sector + 1)->second.copies;
        std::memcpy(bytes + place.inFirst, next.data() + base, place.span - place.inFirst);
    }
}

// Puts bytes as a cluster's entry in copy, and marks what it touched as changed.
void PutEntryBytes(Volume& volume, std::uint32_t cluster, std::uint32_t copy,
                   const unsigned char* bytes) {
    const EntryPlace place = PlaceOf(volume, cluster);
    const std::size_t base = std::size_t{copy} * volume.sectorSize;
    TableSector& first = volume.table.find(place.sector)->second;
    std::memcpy(first.copies.data() + base + place.offset, bytes, place.inFirst);
    first.changed = true;
    if (place.inFirst < place.span) {
        TableSector& next = volume.table.find(place.sector + 1)->second;
        std::memcpy(next.copies.data() + base, bytes + place.inFirst, place.span - place.inFirst);
        next.changed = true;
    }
}

// Sorts out where the copies of a kept sector differ, entry by entry: the entries whose bytes
// it holds whole, and those that straddle into a neighbour that is kept too (the others are
// sorted out when the neighbour is read). An entry that one copy says is free and another
// says is in use is what an interrupted replace leaves (a cluster of no file, written in one
// copy only): in doubt, it is never given out and never followed. Any other difference is
// damage that nobody can settle: the sector is refused.
std::uint32_t Reconcile(Volume& volume, std::uint64_t number) {
    const Width& width = *volume.width;
    const std::uint32_t size = volume.sectorSize;
    const std::uint64_t at = number * size;
    const std::uint32_t last = volume.clusters + 1;
    auto cluster = static_cast<std::uint32_t>(std::min<std::uint64_t>(at * 8 / width.bits, last));
    cluster -= cluster > 0 ? 1 : 0; // a FAT12 entry that begins in the sector before
    for (; cluster <= last && width.byteOf(cluster) < at + size; ++cluster) {
        const std::uint64_t begins = width.byteOf(cluster);
        if (begins + width.span <= at) {
            continue;
        }
        const std::uint64_t other = begins < at ? number - 1 : number + 1;
        const bool whole = begins >= at && begins + width.span <= at + size;
        if (!whole && volume.table.count(other) == 0) {
            continue;
        }
        unsigned char bytes[4];
        EntryBytes(volume, cluster, 0, bytes);
        const std::uint32_t first = width.decode(bytes, cluster);
        bool differ = false;
        bool freeInOne = first == 0;
        for (std::uint32_t copy = 1; copy < volume.copiesUsed; ++copy) {
            EntryBytes(volume, cluster, copy, bytes);
            const std::uint32_t value = width.decode(bytes, cluster);
            differ = differ || value != first;
            freeInOne = freeInOne || value == 0;
        }
        if (differ && (!freeInOne || cluster < 2)) {
            return ERROR_READ_FAULT;
        }
        if (differ) {
            volume.doubtful.insert(cluster);
        }
    }
    // What lies past the last entry holds no entry: it must simply agree.
    const std::uint64_t settled = std::max(at, width.byteOf(last) + width.span);
    const std::string& copies = volume.table.find(number)->second.copies;
    for (std::uint32_t copy = 1; settled < at + size && copy < volume.copiesUsed; ++copy) {
        const std::size_t from = settled - at;
        if (copies.compare(from, size - from, copies, std::size_t{copy} * size + from,
                           size - from) != 0) {
            return ERROR_READ_FAULT;
        }
    }
    return NO_ERROR;
}

// Keeps count sectors of the table from number on, those not kept yet up to the first that
// is, each run read from each copy in use in one read. The first copy's bytes of a sector
// may be given (a pass over the table read them). Every sector kept is compared across the
// copies; one that fails is not kept.
std::uint32_t Keep(Volume& volume, std::uint64_t number, std::uint64_t count,
                   const unsigned char* first = nullptr) {
    const std::uint32_t size = volume.sectorSize;
    if (number >= TableSectors(volume)) {
        return ERROR_READ_FAULT;
    }
    count = std::min(count, TableSectors(volume) - number);
    std::uint64_t run = 0;
    while (run < count && volume.table.count(number + run) == 0) {
        ++run;
    }
    if (run == 0) {
        return NO_ERROR;
    }
    std::string bytes(run * size * volume.copiesUsed, '\0');
    std::uint32_t rc = NO_ERROR;
    for (std::uint32_t copy = 0; rc == NO_ERROR && copy < volume.copiesUsed; ++copy) {
        char* into = bytes.data() + copy * run * size;
        if (copy == 0 && first != nullptr) {
            std::memcpy(into, first, run * size);
            continue;
        }
        rc = ReadDisk(volume.disk, CopyStart(volume, volume.firstCopy + copy) + number * size, into,
                      static_cast<std::uint32_t>(run * size));
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    for (std::uint64_t i = 0; i < run; ++i) {
        TableSector sector;
        sector.copies.resize(std::size_t{size} * volume.copiesUsed);
        for (std::uint32_t copy = 0; copy < volume.copiesUsed; ++copy) {
            std::memcpy(sector.copies.data() + std::size_t{copy} * size,
                        bytes.data() + (copy * run + i) * size, size);
        }
        volume.table.emplace(number + i, std::move(sector));
    }
    for (std::uint64_t i = 0; rc == NO_ERROR && i < run; ++i) {
        rc = Reconcile(volume, number + i);
    }
    if (rc != NO_ERROR) {
        for (std::uint64_t i = 0; i < run; ++i) {
            volume.table.erase(number + i);
        }
    }
    return rc;
}

// Keeps the sectors that hold a cluster's entry: ahead sectors from the first, for a walk
// that goes on into the next ones.
std::uint32_t KeepEntry(Volume& volume, std::uint32_t cluster, std::uint64_t ahead = 1) {
    if (cluster > volume.clusters + 1) {
        return ERROR_READ_FAULT;
    }
    const std::uint64_t at = volume.width->byteOf(cluster);
    const std::uint64_t first = at / volume.sectorSize;
    const std::uint64_t last = (at + volume.width->span - 1) / volume.sectorSize;
    std::uint32_t rc = volume.table.count(first) != 0 ? NO_ERROR : Keep(volume, first, ahead);
    if (rc == NO_ERROR && last != first) {
        rc = Keep(volume, last, 1);
    }
    return rc;
}

// The entry's value, and whether the copies disagree on it.
std::uint32_t Lookup(Volume& volume, std::uint32_t cluster, std::uint32_t& value, bool& doubtful,
                     std::uint64_t ahead = 1) {
    const std::uint32_t rc = KeepEntry(volume, cluster, ahead);
    if (rc == NO_ERROR) {
        unsigned char bytes[4];
        EntryBytes(volume, cluster, 0, bytes);
        value = volume.width->decode(bytes, cluster);
        doubtful = volume.doubtful.count(cluster) != 0;
    }
    return rc;
}

// Copy 0's bytes of the table from at, count of them: the kept sectors from memory, each run
// of the others in one read.
std::uint32_t ReadTableBytes(Volume& volume, std::uint64_t at, std::uint32_t count,
                             unsigned char* out) {
    const std::uint32_t size = volume.sectorSize;
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t byte = at + done;
        const std::uint64_t inSector = byte % size;
        const auto kept = volume.table.find(byte / size);
        if (kept != volume.table.end()) {
            const std::uint64_t n = std::min<std::uint64_t>(size - inSector, count - done);
            std::memcpy(out + done, kept->second.copies.data() + inSector, n);
            done += n;
            continue;
        }
        std::uint64_t n = std::min<std::uint64_t>(size - inSector, count - done);
        while (done + n < count && volume.table.count((byte + n) / size) == 0) {
            n += std::min<std::uint64_t>(size, count - done - n);
        }
        const std::uint32_t rc = ReadDisk(volume.disk, CopyStart(volume, volume.firstCopy) + byte,
                                          out + done, static_cast<std::uint32_t>(n));
        if (rc != NO_ERROR) {
            return rc;
        }
        done += n;
    }
    return NO_ERROR;
}

// Keeps the sectors of a free cluster's entry that a pass has just read (copy 0's bytes are
// in the stretch from from, of bytes), reading the other copies, so that it can be given out
// and changed.
std::uint32_t KeepFromStretch(Volume& volume, std::uint32_t cluster, const unsigned char* stretch,
                              std::uint64_t from, std::uint32_t bytes) {
    const std::uint32_t size = volume.sectorSize;
    const std::uint64_t at = volume.width->byteOf(cluster);
    for (std::uint64_t number = at / size; number <= (at + volume.width->span - 1) / size;
         ++number) {
        const bool inStretch = number * size >= from && (number + 1) * size <= from + bytes;
        const std::uint32_t rc =
            volume.table.count(number) != 0
                ? NO_ERROR
                : Keep(volume, number, 1, inStretch ? stretch + (number * size - from) : nullptr);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    return NO_ERROR;
}

} // namespace

const Width& WidthFor(std::uint64_t count) {
    return count < 4085 ? kFat12 : (count < 65525 ? kFat16 : kFat32);
}

std::uint32_t TableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t& value) {
    bool doubtful = false;
    const std::uint32_t rc = Lookup(volume, cluster, value, doubtful);
    // A walk that reaches an entry in doubt is walking into damage.
    return rc == NO_ERROR && doubtful ? ERROR_READ_FAULT : rc;
}

std::uint32_t SetTableEntry(Volume& volume, std::uint32_t cluster, std::uint32_t value) {
    if (cluster < 2 || cluster > volume.clusters + 1) {
        return ERROR_WRITE_FAULT;
    }
    const std::uint32_t rc = KeepEntry(volume, cluster);
    if (rc != NO_ERROR) {
        return rc;
    }
    // In each copy's own bytes: a FAT12 neighbour's half stays as that copy has it.
    for (std::uint32_t copy = 0; copy < volume.copiesUsed; ++copy) {
        unsigned char bytes[4];
        EntryBytes(volume, cluster, copy, bytes);
        volume.width->encode(bytes, cluster, value);
        PutEntryBytes(volume, cluster, copy, bytes);
    }
    return NO_ERROR;
}

std::uint32_t WriteTable(Volume& volume) {
    // Static, as the host's other pieces: a write after the switch needs no memory.
    static unsigned char run[kStretch];
    const std::uint32_t size = volume.sectorSize;
    for (std::uint32_t copy = 0; copy < volume.copiesUsed; ++copy) {
        const std::uint64_t start = CopyStart(volume, volume.firstCopy + copy);
        for (auto at = volume.table.begin(); at != volume.table.end();) {
            if (!at->second.changed) {
                ++at;
                continue;
            }
            const std::uint64_t first = at->first;
            std::uint32_t bytes = 0;
            for (; at != volume.table.end() && at->second.changed &&
                   at->first == first + bytes / size && bytes + size <= kStretch;
                 ++at) {
                std::memcpy(run + bytes, at->second.copies.data() + std::size_t{copy} * size, size);
                bytes += size;
            }
            const std::uint32_t rc = WriteDisk(volume.disk, start + first * size, run, bytes);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
    }
    for (auto& [number, sector] : volume.table) {
        sector.changed = false;
    }
    return NO_ERROR;
}

std::uint32_t ClaimEntries(Volume& volume, const std::vector<std::uint32_t>& clusters) {
    for (std::uint32_t cluster : clusters) {
        const std::uint32_t rc = KeepEntry(volume, cluster);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    return NO_ERROR;
}

bool EndOfChain(const Volume& volume, std::uint32_t value) {
    return value >= volume.width->endOfChain;
}

std::uint32_t Chain(Volume& volume, std::uint32_t start, std::uint64_t need,
                    std::vector<std::uint32_t>& out) {
    out.clear();
    // A chain that meets a cluster twice goes round a loop for ever. The walk compares each
    // cluster with one it passed, taken again after 1, 2, 4... steps: once that distance is
    // the loop's length or more, and the one taken lies in the loop, the walk meets it. So a
    // loop is found within a few times the clusters walked before and in it, with no memory
    // of each.
    std::uint32_t passed = 0;
    std::uint64_t sincePassed = 0;
    std::uint64_t distance = 1;
    // A walk that goes on from one sector of the table into the next reads the sectors after
    // it in longer runs, as a long chain of adjacent clusters needs them.
    std::uint64_t ahead = 1;
    std::uint64_t lastSector = ~std::uint64_t{0};
    std::uint32_t cluster = start;
    for (;;) {
        if (cluster < 2 || cluster > volume.clusters + 1 || cluster == passed) {
            return ERROR_READ_FAULT; // free, bad, beyond the volume, or round in a loop
        }
        if (++sincePassed == distance) {
            passed = cluster;
            sincePassed = 0;
            distance *= 2;
        }
        out.push_back(cluster);
        if (need != 0 && out.size() == need) {
            // Stopped before the loop was met, perhaps: a chain that ends never met a cluster
            // twice, but this one has not ended.
            std::vector<std::uint32_t> sorted(out);
            std::sort(sorted.begin(), sorted.end());
            return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()
                       ? NO_ERROR
                       : ERROR_READ_FAULT;
        }
        const std::uint64_t sector = volume.width->byteOf(cluster) / volume.sectorSize;
        if (sector == lastSector + 1 && volume.table.count(sector) == 0) {
            ahead = std::min<std::uint64_t>(ahead * 2, kStretch / volume.sectorSize);
        }
        lastSector = sector;
        std::uint32_t next = 0;
        bool doubtful = false;
        const std::uint32_t rc = Lookup(volume, cluster, next, doubtful, ahead);
        if (rc != NO_ERROR || doubtful) {
            return rc != NO_ERROR ? rc : ERROR_READ_FAULT;
        }
        if (EndOfChain(volume, next)) {
            return need == 0 ? NO_ERROR : ERROR_READ_FAULT; // shorter than its file
        }
        cluster = next;
    }
}

std::uint32_t SurveyTable(Volume& volume, const std::vector<std::uint32_t>& chain,
                          std::uint32_t from, std::uint32_t need, Survey& out) {
    out = Survey{};
    out.fresh.reserve(std::size_t{need} + 1);
    const bool whole = !chain.empty();
    std::vector<std::uint32_t> sorted(chain);
    std::sort(sorted.begin(), sorted.end());
    // The chain as runs of adjacent clusters, the lowest first: a file's chain is one run or a
    // few, where its clusters are many.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs; // first and last cluster
    for (const std::uint32_t cluster : sorted) {
        if (runs.empty() || cluster > runs.back().second + 1) {
            runs.emplace_back(cluster, cluster);
        } else {
            runs.back().second = cluster;
        }
    }
    // The run that holds a cluster, or runs.end().
    const auto runOf = [&runs](std::uint32_t cluster) {
        auto after = std::upper_bound(
            runs.begin(), runs.end(), cluster,
            [](std::uint32_t c, const std::pair<std::uint32_t, std::uint32_t>& run) {
                return c < run.first;
            });
        return after != runs.begin() && cluster <= std::prev(after)->second ? std::prev(after)
                                                                            : runs.end();
    };
    const Width& width = *volume.width;
    const std::uint32_t last = volume.clusters + 1;
    from = std::max<std::uint32_t>(whole ? 2 : from, 2);
    const std::uint64_t end =
        std::min<std::uint64_t>(width.byteOf(last) + width.span, volume.fatBytes);
    // Static, as the host's other readers' pieces: no heap for a volume's size, and no stack.
    static unsigned char stretch[kStretch];
    // A stretch begins where an entry does, and holds every entry that ends within it. Only
    // the first copy in use is read whole: the copies are compared wherever the run reads
    // them, and what a replace interrupted between two copies leaves (clusters in doubt)
    // never runs on into a chain that the run follows.
    for (std::uint64_t at = whole ? 0 : width.byteOf(from) / kStretch * kStretch;
         at < end && !out.reached && (whole || out.fresh.size() <= need); at += kStretch) {
        const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(kStretch, end - at));
        std::uint32_t rc = ReadTableBytes(volume, at, bytes, stretch);
        if (rc != NO_ERROR) {
            return rc;
        }
        // The clusters whose entries lie whole in the stretch.
        const auto first =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(2, at * 8 / width.bits));
        if (first > last) {
            break;
        }
        auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            last - first + 1, (at + bytes - width.byteOf(first)) * 8 / width.bits));
        while (count > 0 && width.byteOf(first + count - 1) + width.span > at + bytes) {
            --count;
        }
        // Only a value within the chain's lowest and highest cluster can lead into it. The
        // same look counts the free entries, each once.
        std::uint32_t free = 0;
        for (std::uint32_t c = first; whole && c < first + count && !out.reached;) {
            const std::uint32_t hit =
                width.find(stretch, at, c, first + count - c, sorted.front(), sorted.back(), free);
            if (hit == first + count) {
                break;
            }
            // The chain's own entries lead on within it, and none is free: passed over whole.
            const auto own = runOf(hit);
            if (own != runs.end()) {
                c = std::min(own->second, first + count - 1) + 1;
                continue;
            }
            const std::uint32_t value = width.decode(stretch + (width.byteOf(hit) - at), hit);
            out.reached = runOf(value) != runs.end();
            c = hit + 1;
        }
        out.free += free;
        // The lowest free clusters, kept so that they can be given out.
        for (std::uint32_t c = std::max(first, from);
             c < first + count && out.fresh.size() <= need && !out.reached;) {
            std::uint32_t again = 0; // free entries, counted above already
            const std::uint32_t hit = width.find(stretch, at, c, first + count - c, 0, 0, again);
            if (hit < first + count) {
                rc = KeepFromStretch(volume, hit, stretch, at, bytes);
                if (rc != NO_ERROR) {
                    return rc;
                }
                if (volume.doubtful.count(hit) == 0) {
                    out.fresh.push_back(hit);
                }
            }
            c = hit + 1;
        }
    }
    out.counted = whole && !out.reached;
    return NO_ERROR;
}

std::uint64_t ClusterOffset(const Volume& volume, std::uint32_t cluster) {
    return volume.dataStart + std::uint64_t{cluster - 2} * volume.clusterSize;
}

} // namespace sim::fat
