// SPDX-License-Identifier: MIT
// Files opened by their drive's methods, and the reads that remember what they read
// (replace.cpp): what a later replace of the file must still find there.
#pragma once

#include "host/internal.h"

#include "host/hash.h"
#include "host/seam.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

struct HostPath;
struct InImage;
struct Methods;

// Files are read a piece at a time, each reader into a static buffer of its own of this size:
// a run may have a small stack, and a heap that grows late can fail where a static buffer
// cannot.
constexpr std::size_t kPieceSize = 64 * 1024;

// The content that a replace expects to overwrite: what this process read of the file.
struct ExpectedContent {
    bool known = false;
    std::uint64_t hash = 0;
};

// An existing file, opened to read it and held against every other deny read-write open.
struct OpenedFile {
    const Methods* methods = nullptr; // its drive's
    Fd fd;
    FileState st; // as opened
    std::uint64_t position = 0;
    std::string snapshot;           // the preview's: the whole file, read once and consistently
    ContentHash hash;               // of every byte read so far, in order
    bool hashWhole = true;          // every read so far was whole and in order
    std::shared_ptr<InImage> image; // on an image drive: the file's entry and clusters
    bool Valid() const {
        return fd.Valid() || image != nullptr;
    }
};

// Reads from the file's position, the bytes counted into its hash.
std::uint32_t ReadOpened(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done);
// What the process read of the file, the rest of its opened size read now when the reads
// stopped short.
ExpectedContent ContentRead(OpenedFile& file);
// Reads a whole opened file, from its start, into out.
std::uint32_t ReadWholeFile(OpenedFile& file, std::string& out);

// What a read-write open of the file would meet, though nothing opens it for writing: the
// host's read-only attribute (the owner-write bit, which binds root too), the effective
// user's permission, a read-only mount, an immutable or append-only file.
std::uint32_t CheckWritable(const HostPath& path, const OpenedFile& file);
// The same for the file open at fd (state st) that name in dirFd gives; an image file's name
// may be a link, which is followed.
std::uint32_t CheckFileWritable(int dirFd, const char* name, int fd, const FileState& st,
                                bool followLink);

} // namespace sim
