// SPDX-License-Identifier: MIT
// Host paths on the host root (path.cpp): drives/<letter>/..., names matched without regard to
// case, never outside the drive, never through a symbolic link. See docs/host.md for the rules.
#pragma once

#include "host/internal.h"

#include "host/drive_fault.h"
#include "host/profile.h"
#include "host/seam.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

struct InImage;
struct Methods;

// A host path resolved to a directory of the host root and a name in it, or, on a drive that
// is an image file, to an entry of the image's volume. An empty name means the drive's root
// itself. The name is the entry's own when one matches, else as written.
struct HostPath {
    const Methods* methods = nullptr; // its drive's
    Fd dir;
    std::string name;
    std::string key; // the drive and the names as found: the same file always has the same key
    bool exists = false;
    FileState st;                   // of the entry, when it exists (links not followed)
    std::shared_ptr<InImage> image; // on an image drive: where the path lies in it
};

// A drive as the host found it: a directory, or an image file's volume.
struct Drive {
    Fd dir;
    std::shared_ptr<InImage> image; // its root
    std::string place;              // drives/<letter> as named
    DriveTrouble trouble;           // why the drive, its name there, could not be served
    DriveSource source;             // what it is served from
};

// Resolves a host path, confined to its drive. The drive's kind picks the path's methods,
// once: every call on the path goes through them.
std::uint32_t ResolvePath(std::string_view path, HostPath& out);
// Adds a name to a path's key, without regard to case.
void AppendToKey(std::string& key, std::string_view name);
// The host root's own directory, for the files that live beside drives/ (classes.ini).
std::uint32_t OpenRootFile(std::string_view name, HostPath& out);
// Why a drive, or a file it needs, whose name is there could not be opened, from the host
// error.
DriveFault FaultOf(std::uint32_t status);
// A value of the host root's host.ini: found false when the file or the value is not there; the
// error when the file is there but cannot be read.
std::uint32_t HostIniValue(std::string_view app, std::string_view key, std::string& value,
                           bool& found, KeyCase keys = KeyCase::Exact);
// The boot drive's letter, upper case, from host.ini: 'C' when the file is missing or gives
// no letter; the error when host.ini is there but cannot be read, so that no drive is taken
// for the boot drive on a guess.
std::uint32_t BootDriveLetter(char& letter);

} // namespace sim
