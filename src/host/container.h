// SPDX-License-Identifier: MIT
// Disks kept in a virtual machine's container format (container.cpp): which format a file is,
// told by its own bytes; the other files it names, each checked before anything opens them;
// and how the block engine is told to serve the disk, every file and format named for it, so
// that it guesses nothing and follows nothing that was not checked.
#pragma once

#include "host/internal.h"

#include "host/drive_fault.h"
#include "host/seam.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class DiskFormat {
    Raw,            // no container: the bytes are the disk's
    FixedVhd,       // the disk's bytes, then a VHD footer: raw but for its last 512 bytes
    Qcow2,          //
    Vdi,            // dynamic or static
    VmdkSparse,     // a monolithic sparse VMDK, its descriptor inside
    VmdkDescriptor, // a VMDK descriptor, which names the files that hold the disk
    Vhd,            // a dynamic VHD
    Vhdx,           //
};

// A file of a container's chain, as the engine is given it.
struct ChainFile {
    Fd fd;
    FileState st;
    DiskFormat format = DiskFormat::Raw;
    std::string name; // as the file that names it spells it
};

// A container and the files it names, checked: a backing chain, nearest first, each of its
// own format; or for a descriptor, the directory its extents are named in.
struct Container {
    DiskFormat format = DiskFormat::Raw;
    std::vector<ChainFile> backing;
    std::vector<ChainFile> extents; // opened only to check them and their holds
    Fd directory;                   // where the disk's file is, for the names it holds
    std::string descriptor;         // a descriptor's own name there
};

// The format of the file open at fd, of size bytes, by its own bytes; head receives the first
// of them (512, or fewer where the file ends).
std::uint32_t FormatOf(int fd, std::uint64_t size, DiskFormat& out, std::string& head);
// What the format is called: by the engine's driver, and in words.
const char* FormatName(DiskFormat format);
const char* FormatWords(DiskFormat format);

// Reads the container's header and checks each file it names: only a regular file beside the
// disk (in the directory of the file that the drive's link leads to), named without a
// directory part, each once. Each is opened to read, and its own format told by its bytes.
// Refused, before any engine sees it (ERROR_READ_FAULT, why says which): any other name, a
// chain that comes back to a file it passed, a parent named only by identity (VDI) or one the
// engine would not follow (a differencing VHD), encryption, an external data file.
std::uint32_t ReadContainer(int fd, const FileState& st, DiskFormat format, Container& out,
                            DriveTrouble& why);

// The engine's arguments for the disk, to write or only to read: read-only access takes no
// lock. The files are handed over as files says, in order: the disk's own first.
std::vector<std::string> EngineArguments(const Container& container, int diskFd, bool write,
                                         std::vector<int>& files);

} // namespace sim
