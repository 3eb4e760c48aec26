// SPDX-License-Identifier: MIT
// The two ways the host treats files, one chosen when the host starts (replace.cpp): a run's
// (run.cpp), and the preview's (preview.cpp), which opens nothing for writing, takes no lock
// and writes nothing. Each has a set for drives that are directories and one for drives that
// are image files (image.cpp); a path takes its drive's set when it is resolved.
#pragma once

#include "host/internal.h"

#include "host/lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Fd;
struct Drive;
struct HostPath;
struct OpenedFile;
struct Replacement;

struct Methods {
    // Opens the existing regular file at path to read it, as a deny read-write open: checked
    // as a read-write open would be (CheckWritable) and held against every other such open.
    // path.st becomes the file's state as opened.
    std::uint32_t (*open)(HostPath& path, Wait wait, OpenedFile& out);
    // Holds a directory: the host root, whose lock orders the registry's sessions, and which
    // is always a directory, so that an image's sets have none.
    std::uint32_t (*lock)(const Fd& dir, Wait wait);
    // Reads from the file's position.
    std::uint32_t (*read)(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done);
    // Clears away what killed runs left in the directory.
    void (*cleanup)(int dirFd);
    // A replace whose old file is held and whose directory passed its checks: starts it,
    // takes its writes, and puts the new content in place at the commit.
    std::uint32_t (*begin)(Replacement& r);
    std::uint32_t (*write)(Replacement& r, const void* data, std::uint32_t count);
    std::uint32_t (*commit)(Replacement& r);
    // Whether a replace can be done where the file is, asked before anything is made there.
    std::uint32_t (*check)(const Replacement& r);
    // Finds the names below the drive's root. out.key holds the drive's key.
    std::uint32_t (*resolve)(Drive& drive, const std::vector<std::string>& names, HostPath& out);
    // Opens the existing regular file at path only to read it (a profile): nothing held.
    std::uint32_t (*openToRead)(HostPath& path, OpenedFile& out);
    // Reads the file from an offset.
    std::uint32_t (*readAt)(OpenedFile& file, void* buffer, std::uint32_t count,
                            std::uint64_t offset, std::uint32_t& done);
    // The same mode's methods for a drive that is an image file.
    const Methods* image;
};
extern const Methods kRunMethods;
extern const Methods kPreviewMethods;
extern const Methods kImageRunMethods;
extern const Methods kImagePreviewMethods;

// What the two kinds of drive share of their methods.
std::uint32_t ResolveInDirectory(Drive& drive, const std::vector<std::string>& names,
                                 HostPath& out);
std::uint32_t OpenDirectoryFileToRead(HostPath& path, OpenedFile& out);
std::uint32_t ReadDirectoryFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                                  std::uint64_t offset, std::uint32_t& done);
std::uint32_t CheckReplaceable(const Replacement& r);
std::uint32_t ResolveInImage(Drive& drive, const std::vector<std::string>& names, HostPath& out);
std::uint32_t OpenImageFileToRead(HostPath& path, OpenedFile& out);
std::uint32_t ReadImageFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                              std::uint64_t offset, std::uint32_t& done);
std::uint32_t CheckImageReplaceable(const Replacement& r);

// Starts the host with methods, once, before its first call: descriptors, signals, the end
// of the process. False when it was started with other methods already.
bool StartHost(const Methods& methods);
const Methods& Host();

} // namespace sim
