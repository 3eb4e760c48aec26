// SPDX-License-Identifier: MIT
// Why the host refused a replace before it wrote anything: noted by the replace's checks
// (replace.cpp), and told to the preview program through preview.h, so not internal.
#pragma once

#include <string_view>

namespace sim {

enum class Refusal {
    None,
    DirectoryNotWritable, // the effective user may not make a file there, or a read-only mount
    DirectoryAppendOnly,  // append-only or immutable: nothing made there could go again
    MountPoint,           // the file is a mount point, which cannot be renamed over
    Changed,              // not the file, or not the bytes, that were read
    CreatedMeanwhile,     // made by another since it was found missing
    OwnerNotKept,         // a run that is not root cannot give the new file the old owner
    GroupNotKept,         // nor a group it is not in
    AttributeNotKept,     // nor an extended attribute that only a privileged user may set
    VolumeFull,           // an image's volume has too few free clusters for the new content
};

// Why the replace of the file of that name (CONFIG.SYS, classes.ini) was refused before it
// wrote anything, if it was.
Refusal RefusalOf(std::string_view name);

} // namespace sim
