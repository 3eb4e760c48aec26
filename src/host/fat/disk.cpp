// SPDX-License-Identifier: MIT
// The disk under a volume: a window of the image, bounded once when the volume is opened.
// Every byte the FAT code reads or writes passes here, so no field of a damaged or hostile
// volume can make it touch a byte of another partition, or past the image's end; the image's
// medium moves the bytes.
#include "host/fat/fat.h"
#include "host/host.h"

namespace sim::fat {
namespace {

bool Inside(const Disk& disk, std::uint64_t at, std::uint32_t count) {
    return at <= disk.length && count <= disk.length - at;
}

} // namespace

std::uint32_t ReadDisk(Disk& disk, std::uint64_t at, void* buffer, std::uint32_t count) {
    if (!Inside(disk, at, count)) {
        return ERROR_READ_FAULT;
    }
    return disk.image->medium->read(*disk.image, disk.start + at, buffer, count);
}

std::uint32_t WriteDisk(Disk& disk, std::uint64_t at, const void* buffer, std::uint32_t count) {
    if (!Inside(disk, at, count)) {
        return ERROR_WRITE_FAULT;
    }
    return disk.image->medium->write(*disk.image, disk.start + at, buffer, count);
}

std::uint32_t FlushDisk(Disk& disk) {
    return disk.image->medium->flush(*disk.image);
}

} // namespace sim::fat
