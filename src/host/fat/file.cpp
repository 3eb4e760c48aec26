// SPDX-License-Identifier: MIT
// Files: their bytes through their chains, and the replace of a file's content, in the order
// that leaves the old content or the new after a power loss at any instant, and at worst
// clusters that belong to no file.
#include "host/fat/fat.h"
#include "host/fat/layout.h"
#include "host/host.h"

#include <algorithm>

namespace sim::fat {
namespace {

std::uint64_t ClustersFor(const Volume& volume, std::uint64_t size) {
    return (size + volume.clusterSize - 1) / volume.clusterSize;
}

// What a replace needs, all of it asked before the first byte is written.
struct Plan {
    std::vector<std::uint32_t> old;   // the file's chain, whole
    std::vector<std::uint32_t> fresh; // free clusters for the new content
};

std::uint32_t MakePlan(Volume& volume, const Entry& file, std::uint64_t size, Plan& plan) {
    std::uint32_t rc = file.start == 0 ? NO_ERROR : Chain(volume, file.start, 0, plan.old);
    if (rc == NO_ERROR && plan.old.size() < ClustersFor(volume, file.size)) {
        rc = ERROR_READ_FAULT;
    }
    // A chain that another file's runs on into is that file's too: freeing it would give
    // away clusters the other still holds.
    bool shared = false;
    if (rc == NO_ERROR) {
        rc = ReachedFromOutside(volume, plan.old, shared);
    }
    if (rc == NO_ERROR && shared) {
        rc = ERROR_READ_FAULT;
    }
    if (rc == NO_ERROR) {
        rc =
            FreeClusters(volume, static_cast<std::uint32_t>(ClustersFor(volume, size)), plan.fresh);
    }
    // Once the entry is switched, freeing the old chain must not run out of memory.
    return rc == NO_ERROR ? ClaimEntries(volume, plan.old) : rc;
}

// The new content in the fresh clusters, each written whole.
std::uint32_t WriteContent(Volume& volume, const std::vector<std::uint32_t>& fresh,
                           std::string_view content) {
    std::string cluster(volume.clusterSize, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const std::size_t from = i * volume.clusterSize;
        const std::size_t size = std::min<std::size_t>(volume.clusterSize, content.size() - from);
        std::fill(
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(from), size, cluster.begin()),
            cluster.end(), '\0');
        const std::uint32_t rc = WriteDisk(volume.disk, ClusterOffset(volume, fresh[i]),
                                           cluster.data(), volume.clusterSize);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    return NO_ERROR;
}

// The chain's entries in the table, each pointing to the next: linked, or every one 0.
std::uint32_t SetChain(Volume& volume, const std::vector<std::uint32_t>& chain, bool link) {
    std::uint32_t rc = NO_ERROR;
    for (std::size_t i = 0; rc == NO_ERROR && i < chain.size(); ++i) {
        const std::uint32_t next = i + 1 < chain.size() ? chain[i + 1] : volume.width->endMark;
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

} // namespace

std::uint32_t ReadFile(Volume& volume, const Entry& file, const std::vector<std::uint32_t>& chain,
                       std::uint64_t at, void* buffer, std::uint32_t count, std::uint32_t& done) {
    done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count && at < file.size) {
        const std::uint64_t index = at / volume.clusterSize;
        if (index >= chain.size()) {
            return ERROR_READ_FAULT;
        }
        const std::uint64_t within = at % volume.clusterSize;
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            {volume.clusterSize - within, file.size - at, std::uint64_t{count - done}}));
        const std::uint32_t rc = ReadDisk(volume.disk, ClusterOffset(volume, chain[index]) + within,
                                          bytes + done, piece);
        if (rc != NO_ERROR) {
            return rc;
        }
        done += piece;
        at += piece;
    }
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

std::uint32_t CheckReplace(Volume& volume, const Entry& file, std::uint64_t size) {
    Plan plan;
    return MakePlan(volume, file, size, plan);
}

std::uint32_t ReplaceFile(Volume& volume, Entry& file, std::string_view content, std::uint16_t date,
                          std::uint16_t time, SwitchCheck beforeSwitch) {
    Plan plan;
    std::uint32_t rc = MakePlan(volume, file, content.size(), plan);
    // Barrier: the free count says "unknown" before it stops being true.
    bool forgot = false;
    if (rc == NO_ERROR) {
        rc = ForgetFreeHints(volume, forgot);
    }
    if (rc == NO_ERROR && forgot) {
        rc = FlushDisk(volume.disk);
    }
    // Barrier: the new content and its chain, durable before anything names them.
    if (rc == NO_ERROR) {
        rc = WriteContent(volume, plan.fresh, content);
    }
    if (rc == NO_ERROR) {
        rc = SetChain(volume, plan.fresh, true);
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
        PointEntry(volume, file, plan.fresh.empty() ? 0 : plan.fresh.front(),
                   static_cast<std::uint32_t>(content.size()), date, time);
        rc = WriteEntry(volume, file);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // Barrier: written, the entry is the file's and the new content is in place, whole; a
    // failed flush cannot be undone, as a directory drive's cannot after its rename. But the
    // old chain is freed only once the entry is durable: until then a write-back that loses
    // the entry leaves it pointing there.
    if (FlushDisk(volume.disk) != NO_ERROR || plan.old.empty()) {
        return NO_ERROR;
    }
    // Barrier: the old chain freed. It is nobody's now: where freeing it fails, a checker
    // finds clusters of no file, and nothing is lost, so the replace is done all the same.
    if (SetChain(volume, plan.old, false) == NO_ERROR) {
        static_cast<void>(FlushDisk(volume.disk));
    }
    return NO_ERROR;
}

} // namespace sim::fat
