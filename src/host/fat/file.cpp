// SPDX-License-Identifier: MIT
// Files: their bytes through their chains, and the replace of a file's content, in the order
// that leaves the old content or the new after a power loss at any instant, and at worst
// clusters that belong to no file.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/hash.h"
#include "host/host.h"

#include <algorithm>
#include <cstring>

namespace sim::fat {
namespace {

// A file this small is read whole at its first read and kept: a profile is read from its start
// at every query.
constexpr std::uint32_t kKeptFile = 64 * 1024;
// Bytes of a file that the check of its content reads at once.
constexpr std::uint32_t kPiece = 64 * 1024;

std::uint64_t ClustersFor(const Volume& volume, std::uint64_t size) {
    return (size + volume.clusterSize - 1) / volume.clusterSize;
}

// How many of the clusters from index on lie next to each other on the disk, up to most.
std::size_t RunFrom(const std::vector<std::uint32_t>& clusters, std::size_t index,
                    std::size_t most) {
    std::size_t run = 1;
    while (run < most && index + run < clusters.size() &&
           clusters[index + run] == clusters[index] + run) {
        ++run;
    }
    return run;
}

// Reads or writes count bytes at at of content laid in clusters, each run of adjacent clusters
// in one call: io(offset on the volume, bytes from at, count).
template <typename Io>
std::uint32_t ByRuns(const Volume& volume, const std::vector<std::uint32_t>& clusters,
                     std::uint64_t at, std::uint32_t count, Io io) {
    const std::uint32_t size = volume.clusterSize;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint64_t index = at / size;
        if (index >= clusters.size()) {
            return ERROR_READ_FAULT;
        }
        const std::uint64_t within = at % size;
        const std::uint64_t wanted = count - done;
        const std::size_t run = RunFrom(clusters, index, (within + wanted + size - 1) / size);
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(run * size - within, wanted));
        const std::uint32_t rc = io(ClusterOffset(volume, clusters[index]) + within, done, piece);
        if (rc != NO_ERROR) {
            return rc;
        }
        done += piece;
        at += piece;
    }
    return NO_ERROR;
}

std::uint32_t ReadRuns(Volume& volume, const std::vector<std::uint32_t>& chain, std::uint64_t at,
                       void* buffer, std::uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    return ByRuns(volume, chain, at, count,
                  [&](std::uint64_t offset, std::uint32_t done, std::uint32_t piece) {
                      return ReadDisk(volume.disk, offset, bytes + done, piece);
                  });
}

// The chain's entries in the table, each pointing to the next: linked, or every one 0.
std::uint32_t SetChain(Volume& volume, const std::uint32_t* chain, std::size_t length, bool link) {
    std::uint32_t rc = NO_ERROR;
    for (std::size_t i = 0; rc == NO_ERROR && i < length; ++i) {
        const std::uint32_t next = i + 1 < length ? chain[i + 1] : volume.width->endMark;
        rc = SetTableEntry(volume, chain[i], link ? next : 0);
    }
    return rc == NO_ERROR ? WriteTable(volume) : rc;
}

// The entry of the file with the new content's start, size and write time.
void PointEntry(const Volume& volume, Entry& file, std::uint32_t start, std::uint32_t size,
                std::uint16_t date, std::uint16_t time) {
    if (volume.width->highStart) {
        PutLe16(file.raw + kEntryStartHigh, start >> 16);
    }
    PutLe16(file.raw + kEntryWriteTime, time);
    PutLe16(file.raw + kEntryWriteDate, date);
    PutLe16(file.raw + kEntryStartLow, start & 0xFFFF);
    PutLe32(file.raw + kEntryFileSize, size);
    file.start = start;
    file.size = size;
}

// FAT32's FSInfo sector, read for a replace: empty where there is none, or it is not one after
// all (nothing in it to keep true then).
std::uint32_t ReadInfo(Volume& volume, std::string& out) {
    out.clear();
    if (volume.infoSector == 0) {
        return NO_ERROR;
    }
    std::string sector(volume.sectorSize, '\0');
    const std::uint32_t rc =
        ReadDisk(volume.disk, std::uint64_t{volume.infoSector} * volume.sectorSize, sector.data(),
                 volume.sectorSize);
    const auto* s = reinterpret_cast<const unsigned char*>(sector.data());
    if (rc == NO_ERROR && Le32(s + kInfoLeadSignature) == kInfoLeadMagic &&
        Le32(s + kInfoStructSignature) == kInfoStructMagic) {
        out = std::move(sector);
    }
    return rc;
}

// Writes FAT32's free-cluster count and next-free hint, unless they say so already; written
// says whether it wrote.
std::uint32_t WriteInfo(Volume& volume, std::string& info, std::uint32_t free, std::uint32_t next,
                        bool& written) {
    written = false;
    auto* s = reinterpret_cast<unsigned char*>(info.data());
    if (info.empty() || (Le32(s + kInfoFreeCount) == free && Le32(s + kInfoNextFree) == next)) {
        return NO_ERROR;
    }
    PutLe32(s + kInfoFreeCount, free);
    PutLe32(s + kInfoNextFree, next);
    written = true;
    return WriteDisk(volume.disk, std::uint64_t{volume.infoSector} * volume.sectorSize, s,
                     volume.sectorSize);
}

// What the hints say once the chain of length clusters has taken the old one's place: the
// free clusters as the pass counted them, or else as the sector counted them if it did (a
// hint that was true stays true); the first free cluster after the new chain, where the pass
// saw one.
void TrueHints(const Volume& volume, const Placement& plan, std::size_t length, std::uint32_t& free,
               std::uint32_t& next) {
    free = kInfoUnknown;
    next = length < plan.fresh.size() ? plan.fresh[length] : kInfoUnknown;
    if (plan.info.empty()) {
        return;
    }
    const std::uint64_t before =
        plan.survey.counted
            ? plan.survey.free
            : Le32(reinterpret_cast<const unsigned char*>(plan.info.data()) + kInfoFreeCount);
    const std::uint64_t after = before + plan.old.size() - std::min<std::uint64_t>(length, before);
    if ((plan.survey.counted || before != kInfoUnknown) && before >= length &&
        after <= volume.clusters) {
        free = static_cast<std::uint32_t>(after);
    }
}

} // namespace

std::uint32_t ReadFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t at, void* buffer, std::uint32_t count, std::uint32_t& done) {
    done = 0;
    if (at >= file.size) {
        return NO_ERROR;
    }
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, file.size - at));
    if (file.size > kKeptFile) {
        const std::uint32_t rc = ReadRuns(volume, chain, at, buffer, wanted);
        done = rc == NO_ERROR ? wanted : 0;
        return rc;
    }
    const std::pair<std::uint32_t, std::uint32_t> key{file.start, file.size};
    auto kept = volume.files.find(key);
    if (kept == volume.files.end()) {
        std::string bytes(file.size, '\0');
        const std::uint32_t rc = ReadRuns(volume, chain, 0, bytes.data(), file.size);
        if (rc != NO_ERROR) {
            return rc;
        }
        kept = volume.files.emplace(key, std::move(bytes)).first;
    }
    std::memcpy(buffer, kept->second.data() + at, wanted);
    done = wanted;
    return NO_ERROR;
}

std::uint32_t ReadWhole(Volume& volume, const Entry& file, std::string& out) {
    std::vector<std::uint32_t> chain;
    std::uint32_t rc = file.size == 0
                           ? NO_ERROR
                           : Chain(volume, file.start, ClustersFor(volume, file.size), chain);
    out.assign(file.size, '\0');
    std::uint32_t done = 0;
    if (rc == NO_ERROR) {
        rc = ReadFile(volume, file, chain, 0, out.data(), file.size, done);
    }
    return rc == NO_ERROR && done != file.size ? ERROR_READ_FAULT : rc;
}

std::uint32_t HashFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t& hash) {
    // Static, as the host's other readers' pieces.
    static unsigned char piece[kPiece];
    ContentHash content;
    for (std::uint64_t at = 0; at < file.size;) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, file.size - at));
        const std::uint32_t rc = ReadRuns(volume, chain, at, piece, count);
        if (rc != NO_ERROR) {
            return rc;
        }
        content.Add(piece, count);
        at += count;
    }
    hash = content.Digest();
    return NO_ERROR;
}

std::uint32_t PlanReplace(Volume& volume, const Entry& file, std::uint64_t size, Placement& out) {
    Placement plan;
    std::uint32_t rc = file.start == 0 ? NO_ERROR : Chain(volume, file.start, 0, plan.old);
    if (rc == NO_ERROR && plan.old.size() < ClustersFor(volume, file.size)) {
        rc = ERROR_READ_FAULT;
    }
    const std::uint64_t need = ClustersFor(volume, size);
    if (rc == NO_ERROR && need > volume.clusters) {
        rc = ERROR_DISK_FULL;
    }
    // One pass finds the free clusters and, where the replace frees a chain, whether another
    // file's chain runs on into it (a chain that another file's runs on into is that file's
    // too: freeing it would give away clusters the other still holds), and how many are free.
    if (rc == NO_ERROR) {
        rc = SurveyTable(volume, plan.old, 2, static_cast<std::uint32_t>(need), plan.survey);
    }
    if (rc == NO_ERROR && plan.survey.reached) {
        rc = ERROR_READ_FAULT;
    }
    if (rc == NO_ERROR && plan.survey.fresh.size() < need) {
        rc = ERROR_DISK_FULL;
    }
    if (rc == NO_ERROR) {
        plan.fresh = std::move(plan.survey.fresh);
        plan.size = size;
        rc = ReadInfo(volume, plan.info);
    }
    // Once the entry is switched, freeing the old chain must not run out of memory.
    if (rc == NO_ERROR) {
        rc = ClaimEntries(volume, plan.old);
    }
    if (rc == NO_ERROR) {
        out = std::move(plan);
    }
    return rc;
}

std::uint32_t GrowPlacement(Volume& volume, Placement& plan, std::uint64_t size) {
    const std::uint64_t need = ClustersFor(volume, size);
    if (need > volume.clusters) {
        return ERROR_DISK_FULL;
    }
    if (need > plan.fresh.size()) {
        // The fresh clusters are the lowest free ones: any others lie above them.
        Survey more;
        const std::uint32_t from = plan.fresh.empty() ? 2 : plan.fresh.back() + 1;
        const std::uint32_t rc = SurveyTable(
            volume, {}, from, static_cast<std::uint32_t>(need - plan.fresh.size()), more);
        if (rc != NO_ERROR) {
            return rc;
        }
        plan.fresh.insert(plan.fresh.end(), more.fresh.begin(), more.fresh.end());
        if (plan.fresh.size() < need) {
            return ERROR_DISK_FULL;
        }
    }
    plan.size = std::max(plan.size, size);
    return NO_ERROR;
}

std::uint32_t WritePlaced(Volume& volume, const Placement& plan, std::uint64_t at, const void* data,
                          std::uint32_t count) {
    if (at + count > plan.size) {
        return ERROR_WRITE_FAULT;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    return ByRuns(volume, plan.fresh, at, count,
                  [&](std::uint64_t offset, std::uint32_t done, std::uint32_t piece) {
                      return WriteDisk(volume.disk, offset, bytes + done, piece);
                  });
}

std::uint32_t SwitchContent(Volume& volume, Placement& plan, Entry& file, std::string& sector,
                            std::uint64_t size, std::uint16_t date, std::uint16_t time,
                            SwitchCheck beforeSwitch) {
    const std::size_t length = ClustersFor(volume, size);
    if (size > plan.size || length > plan.fresh.size()) {
        return ERROR_WRITE_FAULT;
    }
    // The rest of the last cluster: nothing of what the cluster held before is the file's.
    std::uint32_t rc = NO_ERROR;
    const auto tail = static_cast<std::uint32_t>(length * volume.clusterSize - size);
    if (tail != 0) {
        const std::string zeros(tail, '\0');
        rc = WriteDisk(volume.disk,
                       ClusterOffset(volume, plan.fresh[length - 1]) + size % volume.clusterSize,
                       zeros.data(), tail);
    }
    // Barrier: the new content and its chain, durable before anything names them, and the
    // free-cluster hints "unknown" before the entry makes them untrue. Until the switch the
    // new clusters belong to no file, which a checker counts as free: the old hints hold.
    bool unknown = false;
    if (rc == NO_ERROR) {
        rc = WriteInfo(volume, plan.info, kInfoUnknown, kInfoUnknown, unknown);
    }
    if (rc == NO_ERROR) {
        rc = SetChain(volume, plan.fresh.data(), length, true);
    }
    if (rc == NO_ERROR) {
        rc = FlushDisk(volume.disk);
    }
    // Until the switch the new clusters are nobody's: the last moment to stop for a holder.
    if (rc == NO_ERROR) {
        rc = beforeSwitch(*volume.disk.image);
    }
    // The switch, one entry in one sector.
    if (rc == NO_ERROR) {
        PointEntry(volume, file, length == 0 ? 0 : plan.fresh.front(),
                   static_cast<std::uint32_t>(size), date, time);
        rc = WriteEntry(volume, file, sector);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // Barrier: written, the entry is the file's and the new content is in place, whole; a
    // failed flush cannot be undone, as a directory drive's cannot after its rename. But the
    // old chain is freed only once the entry is durable: until then a write-back that loses
    // the entry leaves it pointing there.
    if (FlushDisk(volume.disk) != NO_ERROR) {
        return NO_ERROR;
    }
    // Barrier: the old chain freed, and the hints true again. The old clusters are nobody's
    // now: where freeing them fails, a checker finds clusters of no file, and nothing is lost,
    // so the replace is done all the same; the hints then stay "unknown". Written beside the
    // freed chain, the hints count its clusters as free, as a checker does whichever of the two
    // a power loss keeps.
    bool written = !plan.old.empty();
    const bool freed =
        plan.old.empty() || SetChain(volume, plan.old.data(), plan.old.size(), false) == NO_ERROR;
    if (freed) {
        std::uint32_t free = kInfoUnknown;
        std::uint32_t next = kInfoUnknown;
        TrueHints(volume, plan, length, free, next);
        bool hinted = false;
        static_cast<void>(WriteInfo(volume, plan.info, free, next, hinted));
        written = written || hinted;
    }
    if (written) {
        static_cast<void>(FlushDisk(volume.disk));
    }
    return NO_ERROR;
}

} // namespace sim::fat
