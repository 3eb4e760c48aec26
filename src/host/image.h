// SPDX-License-Identifier: MIT
// Drives that are image files (image.cpp): the state that the kind adds to its drives, paths,
// opened files and replaces, and the opening of such a drive. The FAT code is in fat/.
#pragma once

#include "host/internal.h"

#include "host/fat/fat.h"
#include "host/seam.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class ContentHash;
struct Drive;

// Where a path on an image drive lies: the drive's volume and the path's entry there (the
// root's, for the drive itself); for a file opened to be read, its clusters, and for one held,
// its share of the image's lock; for a replace that writes, where its new content goes.
struct InImage {
    std::shared_ptr<fat::Volume> volume;
    fat::Entry entry;
    std::vector<std::uint32_t> chain;
    std::string place; // for the preview's report: "\CONFIG.SYS in the image drives/C"
    std::shared_ptr<void> hold;
    std::shared_ptr<fat::Placement> placement;
    std::shared_ptr<ContentHash> compared; // of the old bytes that a replace found equal
};

// Opens the drive that the image file name in drives is, for the drive letter: the image,
// opened once in the process however many drives name it, and the volume of the partition
// that host.ini's [Partitions] names for the letter. named is the file's state as the name
// was looked up, its link followed. out.trouble and out.source say what was found, also of a
// drive that cannot be served.
std::uint32_t OpenImageDrive(char letter, Fd drives, const std::string& name,
                             const FileState& named, Drive& out);

// How a place inside an image is shown: a form that no path on disk has.
std::string PlaceInImage(const std::string& path, const std::string& image);

} // namespace sim
