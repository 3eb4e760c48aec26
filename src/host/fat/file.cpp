// SPDX-License-Identifier: MIT
// Files: their bytes through their chains, and the replace of a file's content, in the order
// that leaves the old content or the new after a power loss at any instant, and at worst
// clusters that belong to no file.
#include "host/fat/fat.h"
#include "host/host.h"

#include <algorithm>

namespace sim::fat {
namespace {

std::uint64_t ClustersFor(const Volume& volume, std::uint64_t size) {
    return (size + volume.clusterSize - 1) / volume.clusterSize;
}

void Put16(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return std::int64_t{era} * 146097 + dayOfEra - 719468;
}

} // namespace

std::int64_t SecondsOf(std::uint16_t date, std::uint16_t time) {
    const unsigned month = std::clamp((date >> 5) & 0x0Fu, 1u, 12u);
    const unsigned day = std::clamp(date & 0x1Fu, 1u, 31u);
    const std::int64_t days = DaysFromCivil(1980 + (date >> 9), month, day);
    return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
}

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
        const std::uint32_t rc =
            ReadVolume(volume, ClusterOffset(volume, chain[index]) + within, bytes + done, piece);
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

std::uint32_t CheckRoom(Volume& volume, const Entry& file, std::uint64_t size) {
    std::vector<std::uint32_t> old;
    std::uint32_t rc = file.start == 0 ? NO_ERROR : Chain(volume, file.start, 0, old);
    std::vector<std::uint32_t> fresh;
    if (rc == NO_ERROR) {
        rc = FreeClusters(volume, static_cast<std::uint32_t>(ClustersFor(volume, size)), fresh);
    }
    return rc;
}

std::uint32_t ReplaceFile(Volume& volume, Entry& file, std::string_view content, std::uint16_t date,
                          std::uint16_t time, std::uint32_t (*beforeSwitch)(Image& image)) {
    // Everything that could refuse the replace is asked before the first byte is written:
    // the old chain whole, and room for the new one.
    std::vector<std::uint32_t> old;
    std::uint32_t rc = file.start == 0 ? NO_ERROR : Chain(volume, file.start, 0, old);
    if (rc == NO_ERROR && old.size() < ClustersFor(volume, file.size)) {
        rc = ERROR_READ_FAULT;
    }
    std::vector<std::uint32_t> fresh;
    if (rc == NO_ERROR) {
        rc = FreeClusters(volume, static_cast<std::uint32_t>(ClustersFor(volume, content.size())),
                          fresh);
    }
    // Once the entry is switched, freeing the old chain must not run out of memory.
    if (rc == NO_ERROR) {
        rc = ClaimEntries(volume, old);
    }
    // The free count is about to stop being true.
    if (rc == NO_ERROR) {
        rc = ForgetFreeHints(volume);
    }
    // The new content in free clusters, each written whole, and its chain in every table.
    std::string cluster(volume.clusterSize, '\0');
    for (std::size_t i = 0; rc == NO_ERROR && i < fresh.size(); ++i) {
        const std::size_t from = i * volume.clusterSize;
        const std::size_t size = std::min<std::size_t>(volume.clusterSize, content.size() - from);
        std::fill(
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(from), size, cluster.begin()),
            cluster.end(), '\0');
        rc = WriteVolume(volume, ClusterOffset(volume, fresh[i]), cluster.data(),
                         volume.clusterSize);
    }
    for (std::size_t i = 0; rc == NO_ERROR && i < fresh.size(); ++i) {
        rc = SetTableEntry(volume, fresh[i], i + 1 < fresh.size() ? fresh[i + 1] : EndMark(volume));
    }
    if (rc == NO_ERROR) {
        rc = WriteTable(volume);
    }
    if (rc == NO_ERROR) {
        rc = SyncVolume(volume);
    }
    // The last word before the switch: a refusal leaves the new clusters to no file.
    if (rc == NO_ERROR) {
        rc = beforeSwitch(*volume.image);
    }
    // The switch: one entry in one sector.
    if (rc == NO_ERROR) {
        const std::uint32_t start = fresh.empty() ? 0 : fresh.front();
        if (volume.bits == 32) {
            Put16(file.raw + 20, start >> 16);
        }
        Put16(file.raw + 22, time);
        Put16(file.raw + 24, date);
        Put16(file.raw + 26, start & 0xFFFF);
        Put16(file.raw + 28, static_cast<std::uint32_t>(content.size()) & 0xFFFF);
        Put16(file.raw + 30, static_cast<std::uint32_t>(content.size()) >> 16);
        file.start = start;
        file.size = static_cast<std::uint32_t>(content.size());
        rc = WriteEntry(volume, file);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // The new content is in place, whole. The old chain is nobody's now; where freeing it
    // fails, a checker finds clusters of no file, and nothing is lost.
    std::uint32_t freed = NO_ERROR;
    for (std::size_t i = 0; freed == NO_ERROR && i < old.size(); ++i) {
        freed = SetTableEntry(volume, old[i], 0);
    }
    if (freed == NO_ERROR && !old.empty()) {
        freed = WriteTable(volume);
    }
    if (freed == NO_ERROR && !old.empty()) {
        static_cast<void>(SyncVolume(volume));
    }
    return NO_ERROR;
}

} // namespace sim::fat
