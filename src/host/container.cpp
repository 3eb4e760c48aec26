// SPDX-License-Identifier: MIT
// Disks kept in a virtual machine's container format: told by their own bytes, never by a
// name or a guess; the files they name followed only where the disk's own file is, and only
// once each; and the block engine told every file and format of the chain, so that a crafted
// header (a guest can write one into its own raw disk) can make it open nothing else.
#include "host/container.h"
#include "host/host.h"
#include "host/path.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace sim {
namespace {

constexpr std::uint32_t kSector = 512;
// Headers, and the descriptors and names in them, are read within this much of a file.
constexpr std::uint32_t kHeaderBytes = 64 * 1024;
// Beyond this many files in one chain an engine is not started (each is a descriptor of its).
constexpr std::size_t kLongestChain = 32;

std::uint64_t Be(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

std::uint64_t Le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

bool Starts(const std::string& bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
}

// Up to count bytes at offset, fewer where the file ends.
std::uint32_t ReadUpTo(int fd, std::uint64_t offset, std::uint32_t count, std::string& out) {
    out.assign(count, '\0');
    std::uint32_t done = 0;
    const std::uint32_t rc =
        StatusFromErrno(SysReadAt(fd, out.data(), count, offset, done), Io::Read);
    out.resize(done);
    return rc;
}

const auto* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A VHD footer: its own checksum, the ones' complement of the sum of its other bytes.
bool VhdFooter(const std::string& footer) {
    if (footer.size() != kSector || !Starts(footer, "conectix")) {
        return false;
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kSector; ++i) {
        sum += i >= 64 && i < 68 ? 0 : Bytes(footer)[i];
    }
    return static_cast<std::uint32_t>(~sum) == Be(Bytes(footer) + 64, 4);
}

constexpr std::uint32_t kVhdFixed = 2;
constexpr std::uint32_t kVhdDynamic = 3;
constexpr std::uint32_t kVhdDifferencing = 4;

std::uint32_t Refuse(DriveTrouble& why, DriveFault fault, std::string detail = {}) {
    why.fault = fault;
    why.detail = std::move(detail);
    return ERROR_READ_FAULT;
}

// What a header names: a parent file, and the format the header says it is of ("" when it
// does not say).
struct Named {
    std::string name;
    std::string format;
};

// qcow2, big-endian: the backing file's name (offset 8, length 16), the encryption (32); from
// version 3 the incompatible features (72) and the header's length (100), then extensions of
// {type, length, data padded to 8} to a type of 0, one of them the backing file's format.
std::uint32_t ReadQcow2(int fd, Named& parent, DriveTrouble& why) {
    std::string h;
    std::uint32_t rc = ReadUpTo(fd, 0, kHeaderBytes, h);
    if (rc != NO_ERROR) {
        return rc;
    }
    const auto* b = Bytes(h);
    if (h.size() < 72) {
        return Refuse(why, DriveFault::Truncated);
    }
    const std::uint64_t version = Be(b + 4, 4);
    if (version != 2 && version != 3) {
        return Refuse(why, DriveFault::UnknownFeature, "version " + std::to_string(version));
    }
    if (Be(b + 32, 4) != 0) {
        return Refuse(why, DriveFault::Encrypted);
    }
    std::uint64_t headerLength = 72;
    if (version == 3) {
        if (h.size() < 104) {
            return Refuse(why, DriveFault::Truncated);
        }
        const std::uint64_t incompatible = Be(b + 72, 8);
        constexpr std::uint64_t kCorrupt = 1u << 1;
        constexpr std::uint64_t kExternalData = 1u << 2;
        constexpr std::uint64_t kKnown = 0x1F; // dirty, corrupt, external data, compression, L2
        if ((incompatible & kCorrupt) != 0) {
            return Refuse(why, DriveFault::MarkedCorrupt);
        }
        if ((incompatible & kExternalData) != 0) {
            return Refuse(why, DriveFault::ExternalData);
        }
        if ((incompatible & ~kKnown) != 0) {
            return Refuse(why, DriveFault::UnknownFeature, "incompatible features");
        }
        headerLength = Be(b + 100, 4);
    }
    for (std::uint64_t at = headerLength; at + 8 <= h.size();) {
        const std::uint64_t type = Be(b + at, 4);
        const std::uint64_t length = Be(b + at + 4, 4);
        if (type == 0) {
            break;
        }
        if (at + 8 + length > h.size()) {
            return Refuse(why, DriveFault::UnknownFeature, "header extensions");
        }
        constexpr std::uint64_t kBackingFormat = 0xE2792ACA;
        constexpr std::uint64_t kDataFile = 0x44415441;
        if (type == kBackingFormat) {
            parent.format.assign(h, at + 8, length);
        } else if (type == kDataFile) {
            return Refuse(why, DriveFault::ExternalData);
        }
        at += 8 + ((length + 7) & ~std::uint64_t{7});
    }
    const std::uint64_t nameAt = Be(b + 8, 8);
    const std::uint64_t nameLength = Be(b + 16, 4);
    if (nameAt == 0) {
        return NO_ERROR;
    }
    if (nameAt + nameLength > h.size() || nameLength == 0) {
        return Refuse(why, DriveFault::UnknownFeature, "a backing file's name outside its header");
    }
    parent.name.assign(h, nameAt, nameLength);
    return NO_ERROR;
}

// VDI, little-endian: the image type (0x4C), 1 dynamic and 2 static; a parent is named only by
// the UUIDs at 0x1A8 and 0x1B8, which nothing here can find a file by.
std::uint32_t ReadVdi(int fd, DriveTrouble& why) {
    std::string h;
    std::uint32_t rc = ReadUpTo(fd, 0, kSector, h);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (h.size() < 0x1C8) {
        return Refuse(why, DriveFault::Truncated);
    }
    const std::uint64_t type = Le(Bytes(h) + 0x4C, 4);
    const bool parent =
        std::any_of(h.begin() + 0x1A8, h.begin() + 0x1C8, [](char c) { return c != '\0'; });
    if (parent || (type != 1 && type != 2)) {
        return Refuse(why, DriveFault::ParentByIdentity);
    }
    return NO_ERROR;
}

// The value of a descriptor's key=value line, quotes taken off; found false when none.
std::string_view DescriptorValue(std::string_view line, std::string_view key, bool& found) {
    found = false;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    const auto trim = [](std::string_view s) {
        const std::size_t start = s.find_first_not_of(" \t\r");
        const std::size_t end = s.find_last_not_of(" \t\r");
        return start == std::string_view::npos ? std::string_view()
                                               : s.substr(start, end + 1 - start);
    };
    name = trim(name);
    value = trim(value);
    if (name != key) {
        return {};
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    found = true;
    return value;
}

// A VMDK descriptor: its kind, its parent, and (a descriptor file's) extents, lines of
// ACCESS SECTORS TYPE "NAME" [OFFSET]. Embedded in a sparse file, its extent line is the file
// itself and not followed.
std::uint32_t ReadDescriptor(std::string_view text, bool embedded, Named& parent,
                             std::vector<std::string>& extents, DriveTrouble& why) {
    std::string kind;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        bool found = false;
        std::string_view value = DescriptorValue(line, "createType", found);
        if (found) {
            kind = value;
        }
        value = DescriptorValue(line, "parentFileNameHint", found);
        if (found) {
            parent.name = value;
        }
        value = DescriptorValue(line, "parentCID", found);
        if (found && value != "ffffffff" && parent.name.empty()) {
            parent.name.assign(1, ' '); // a parent, but no name for it: refused as a name
        }
        const std::size_t quote = line.find('"');
        if (!embedded && line.find('=') == std::string_view::npos &&
            (line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0 ||
             line.rfind("NOACCESS ", 0) == 0)) {
            const std::size_t close = line.find('"', quote + 1);
            const bool zero = line.find(" ZERO") != std::string_view::npos;
            if (!zero && (quote == std::string_view::npos || close == std::string_view::npos)) {
                return Refuse(why, DriveFault::NamedFileName, std::string(line));
            }
            if (!zero) {
                extents.emplace_back(line.substr(quote + 1, close - quote - 1));
            }
        }
    }
    parent.format = "vmdk";
    const bool served = embedded ? kind == "monolithicSparse"
                                 : kind == "monolithicFlat" || kind == "twoGbMaxExtentFlat" ||
                                       kind == "twoGbMaxExtentSparse" || kind == "vmfs";
    return served ? NO_ERROR : Refuse(why, DriveFault::VmdkKind, kind);
}

// A sparse VMDK, little-endian: its descriptor at the sector of offset 28, of the sectors at 36.
std::uint32_t ReadVmdkSparse(int fd, Named& parent, DriveTrouble& why) {
    std::string h;
    std::uint32_t rc = ReadUpTo(fd, 0, kSector, h);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (h.size() < 44) {
        return Refuse(why, DriveFault::Truncated);
    }
    const std::uint64_t at = Le(Bytes(h) + 28, 8);
    const std::uint64_t sectors = Le(Bytes(h) + 36, 8);
    if (at == 0 || sectors == 0 || sectors * kSector > kHeaderBytes) {
        return Refuse(why, DriveFault::VmdkKind, "no descriptor");
    }
    std::string text;
    rc = ReadUpTo(fd, at * kSector, static_cast<std::uint32_t>(sectors * kSector), text);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::vector<std::string> extents;
    return ReadDescriptor(std::string_view(text.c_str()), true, parent, extents, why);
}

// A VHDX: refused when its file parameters say it has a parent, or it holds a parent locator,
// found through the region table (at 192 KiB) and the metadata table.
std::uint32_t ReadVhdx(int fd, DriveTrouble& why) {
    // GUIDs as the file holds them: the first three fields little-endian.
    static constexpr unsigned char kMetadataRegion[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47,
                                                          0x9A, 0x4B, 0xB8, 0xFE, 0x57, 0x5F,
                                                          0x05, 0x0F, 0x88, 0x6E};
    static constexpr unsigned char kFileParameters[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA,
                                                          0x43, 0x4D, 0xB3, 0xB6, 0x33, 0xF0,
                                                          0xAA, 0x44, 0xE7, 0x6B};
    static constexpr unsigned char kParentLocator[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3,
                                                         0x4D, 0x45, 0xAB, 0xF7, 0xD3, 0xD8,
                                                         0x48, 0x34, 0xAB, 0x0C};
    constexpr std::uint64_t kRegionTable = 192 * 1024;
    std::string regions;
    std::uint32_t rc = ReadUpTo(fd, kRegionTable, kHeaderBytes, regions);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (regions.size() < 16 || !Starts(regions, "regi")) {
        return Refuse(why, DriveFault::Truncated);
    }
    const std::uint64_t count = Le(Bytes(regions) + 8, 4);
    std::uint64_t metadata = 0;
    for (std::uint64_t i = 0; i < count && 16 + 32 * (i + 1) <= regions.size(); ++i) {
        const auto* e = Bytes(regions) + 16 + 32 * i;
        if (std::memcmp(e, kMetadataRegion, 16) == 0) {
            metadata = Le(e + 16, 8);
        }
    }
    if (metadata == 0) {
        return Refuse(why, DriveFault::UnknownFeature, "no metadata region");
    }
    std::string table;
    rc = ReadUpTo(fd, metadata, kHeaderBytes, table);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (table.size() < 32 || !Starts(table, "metadata")) {
        return Refuse(why, DriveFault::Truncated);
    }
    const std::uint64_t entries = Le(Bytes(table) + 10, 2);
    for (std::uint64_t i = 0; i < entries && 32 + 32 * (i + 1) <= table.size(); ++i) {
        const auto* e = Bytes(table) + 32 + 32 * i;
        if (std::memcmp(e, kParentLocator, 16) == 0) {
            return Refuse(why, DriveFault::ParentNotFollowed);
        }
        if (std::memcmp(e, kFileParameters, 16) == 0) {
            const std::uint64_t at = Le(e + 16, 4);
            std::string parameters;
            rc = ReadUpTo(fd, metadata + at, 8, parameters);
            if (rc != NO_ERROR) {
                return rc;
            }
            constexpr std::uint64_t kHasParent = 1u << 1;
            if (parameters.size() < 8 || (Le(Bytes(parameters) + 4, 4) & kHasParent) != 0) {
                return Refuse(why, DriveFault::ParentNotFollowed);
            }
        }
    }
    return NO_ERROR;
}

// A dynamic VHD: its footer's copy at the start says what it is.
std::uint32_t ReadVhd(int fd, DriveTrouble& why) {
    std::string footer;
    const std::uint32_t rc = ReadUpTo(fd, 0, kSector, footer);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (!VhdFooter(footer)) {
        return Refuse(why, DriveFault::BadBootSector);
    }
    const std::uint64_t type = Be(Bytes(footer) + 60, 4);
    if (type == kVhdDifferencing) {
        return Refuse(why, DriveFault::ParentNotFollowed);
    }
    return type == kVhdDynamic ? NO_ERROR
                               : Refuse(why, DriveFault::UnknownFeature, "VHD disk type");
}

// What the format names, once read.
std::uint32_t ReadHeader(int fd, DiskFormat format, Named& parent,
                         std::vector<std::string>& extents, DriveTrouble& why) {
    switch (format) {
    case DiskFormat::Raw:
    case DiskFormat::FixedVhd:
        return NO_ERROR;
    case DiskFormat::Qcow2:
        return ReadQcow2(fd, parent, why);
    case DiskFormat::Vdi:
        return ReadVdi(fd, why);
    case DiskFormat::VmdkSparse:
        return ReadVmdkSparse(fd, parent, why);
    case DiskFormat::VmdkDescriptor: {
        std::string text;
        const std::uint32_t rc = ReadUpTo(fd, 0, kHeaderBytes, text);
        if (rc != NO_ERROR) {
            return rc;
        }
        return ReadDescriptor(text, false, parent, extents, why);
    }
    case DiskFormat::Vhd:
        return ReadVhd(fd, why);
    case DiskFormat::Vhdx:
        return ReadVhdx(fd, why);
    }
    return ERROR_READ_FAULT;
}

// The format a header names its parent's by, as the format it is told by.
bool SaysFormat(const std::string& said, DiskFormat format) {
    return said.empty() || said == FormatName(format) ||
           (said == "vpc" && format == DiskFormat::Vhd) ||
           (said == "vmdk" &&
            (format == DiskFormat::VmdkSparse || format == DiskFormat::VmdkDescriptor));
}

// Opens the file that a disk names beside it, checked: a name of its own, a regular file,
// none passed before in the chain.
std::uint32_t OpenNamed(const Container& c, const std::string& name,
                        const std::vector<FileState>& passed, ChainFile& out, DriveTrouble& why) {
    if (name.find_first_not_of(' ') == std::string::npos || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return Refuse(why, DriveFault::NamedFileName, name);
    }
    if (!c.directory.Valid()) {
        return Refuse(why, DriveFault::NamedFileNotBeside, name);
    }
    FileState seen;
    int err = SysStatAt(c.directory.Get(), name.c_str(), seen);
    if (err == kErrNoEntry) {
        return Refuse(why, DriveFault::NamedFileMissing, name);
    }
    if (err == 0 && seen.type != FileType::Regular) {
        return Refuse(why, DriveFault::NamedFileNotRegular, name);
    }
    if (err == 0) {
        err = SysOpenForReading(c.directory.Get(), name.c_str(), out.fd);
    }
    if (err == 0) {
        err = SysStat(out.fd.Get(), out.st);
    }
    if (err != 0) {
        why.status = StatusFromErrno(err, Io::Read);
        why.fault = FaultOf(why.status);
        why.detail = name;
        return why.status;
    }
    if (out.st.type != FileType::Regular || !SameFile(out.st, seen)) {
        return Refuse(why, DriveFault::NamedFileNotRegular, name); // swapped since it was looked at
    }
    if (std::any_of(passed.begin(), passed.end(),
                    [&](const FileState& st) { return SameFile(st, out.st); })) {
        return Refuse(why, DriveFault::NamedFileLoop, name);
    }
    out.name = name;
    return NO_ERROR;
}

// The directory of the file open at fd, as the link that names it leads there.
void OpenDirectoryOf(int fd, Fd& out) {
    std::string path;
    if (SysPathOf(fd, path) != 0 || path.empty() || path[0] != '/' ||
        path.find(" (deleted)") != std::string::npos) {
        return; // nowhere to find a name: a name is then refused
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    static_cast<void>(SysOpenDirectory(kCurrentDirectory, dir.c_str(), true, out));
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
}

// One file node of the engine: a descriptor handed over, by its number.
std::string FileNode(const std::string& path, bool write) {
    std::string node = "{\"driver\":\"file\",\"filename\":";
    AppendJsonString(node, path);
    return node + (write ? "}" : ",\"locking\":\"off\"}");
}

std::string FdPath(int at) {
    return "/proc/self/fd/" + std::to_string(at);
}

} // namespace

const char* FormatName(DiskFormat format) {
    switch (format) {
    case DiskFormat::Raw:
        return "raw";
    case DiskFormat::FixedVhd:
    case DiskFormat::Vhd:
        return "vpc";
    case DiskFormat::Qcow2:
        return "qcow2";
    case DiskFormat::Vdi:
        return "vdi";
    case DiskFormat::VmdkSparse:
    case DiskFormat::VmdkDescriptor:
        return "vmdk";
    case DiskFormat::Vhdx:
        return "vhdx";
    }
    return "raw";
}

const char* FormatWords(DiskFormat format) {
    switch (format) {
    case DiskFormat::Raw:
        return "raw";
    case DiskFormat::FixedVhd:
        return "fixed VHD";
    case DiskFormat::Qcow2:
        return "qcow2";
    case DiskFormat::Vdi:
        return "VDI";
    case DiskFormat::VmdkSparse:
        return "sparse VMDK";
    case DiskFormat::VmdkDescriptor:
        return "VMDK";
    case DiskFormat::Vhd:
        return "VHD";
    case DiskFormat::Vhdx:
        return "VHDX";
    }
    return "raw";
}

std::uint32_t FormatOf(int fd, std::uint64_t size, DiskFormat& out, std::string& head) {
    out = DiskFormat::Raw;
    std::uint32_t rc = ReadUpTo(fd, 0, kSector, head);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (Starts(head, "QFI\xFB")) {
        out = DiskFormat::Qcow2;
    } else if (Starts(head, "\x7F\x10\xDA\xBE", 0x40)) {
        out = DiskFormat::Vdi;
    } else if (Starts(head, "KDMV")) {
        out = DiskFormat::VmdkSparse;
    } else if (Starts(head, "# Disk DescriptorFile")) {
        out = DiskFormat::VmdkDescriptor;
    } else if (Starts(head, "vhdxfile")) {
        out = DiskFormat::Vhdx;
    } else if (Starts(head, "conectix")) {
        out = DiskFormat::Vhd;
    } else if (size >= 2 * kSector) {
        // A fixed VHD is the disk's bytes and a footer: only its last sector tells.
        std::string footer;
        rc = ReadUpTo(fd, size - kSector, kSector, footer);
        if (rc == NO_ERROR && VhdFooter(footer) && Be(Bytes(footer) + 60, 4) == kVhdFixed &&
            Be(Bytes(footer) + 16, 8) == ~0ull && Be(Bytes(footer) + 48, 8) <= size - kSector) {
            out = DiskFormat::FixedVhd;
        }
    }
    return rc;
}

std::uint32_t ReadContainer(int fd, const FileState& st, DiskFormat format, Container& out,
                            DriveTrouble& why) {
    out = Container{};
    out.format = format;
    std::vector<FileState> passed{st};
    Named parent;
    std::vector<std::string> extents;
    std::uint32_t rc = ReadHeader(fd, format, parent, extents, why);
    if (rc == NO_ERROR && (!parent.name.empty() || !extents.empty())) {
        OpenDirectoryOf(fd, out.directory);
    }
    if (rc == NO_ERROR && format == DiskFormat::VmdkDescriptor) {
        // The engine finds the extents beside the descriptor by its name there: the name must
        // still be this file.
        std::string path;
        FileState atName;
        if (SysPathOf(fd, path) == 0) {
            out.descriptor = path.substr(path.rfind('/') + 1);
        }
        if (!out.directory.Valid() || out.descriptor.empty() ||
            SysStatAt(out.directory.Get(), out.descriptor.c_str(), atName) != 0 ||
            !SameFile(atName, st)) {
            rc = Refuse(why, DriveFault::NamedFileNotBeside, out.descriptor);
        }
    }
    for (const std::string& name : extents) {
        if (rc != NO_ERROR) {
            break;
        }
        ChainFile extent;
        rc = OpenNamed(out, name, passed, extent, why);
        if (rc == NO_ERROR) {
            passed.push_back(extent.st);
            out.extents.push_back(std::move(extent));
        }
    }
    while (rc == NO_ERROR && !parent.name.empty()) {
        if (out.backing.size() + out.extents.size() + 2 > kLongestChain) {
            return Refuse(why, DriveFault::ChainTooLong);
        }
        ChainFile file;
        rc = OpenNamed(out, parent.name, passed, file, why);
        std::string head;
        if (rc == NO_ERROR) {
            rc = FormatOf(file.fd.Get(), file.st.size, file.format, head);
        }
        // A backing file is served as what its own bytes say, and only when that is what the
        // disk that names it says, where it says anything.
        if (rc == NO_ERROR &&
            (!SaysFormat(parent.format, file.format) || file.format == DiskFormat::VmdkDescriptor ||
             file.format == DiskFormat::FixedVhd)) {
            rc = Refuse(why, DriveFault::NamedFileFormat, parent.name);
        }
        Named next;
        std::vector<std::string> none;
        if (rc == NO_ERROR) {
            rc = ReadHeader(file.fd.Get(), file.format, next, none, why);
        }
        if (rc == NO_ERROR) {
            passed.push_back(file.st);
            out.backing.push_back(std::move(file));
            parent = next;
        }
    }
    return rc;
}

std::vector<std::string> EngineArguments(const Container& c, int diskFd, bool write,
                                         std::vector<int>& files) {
    files.clear();
    std::string path;
    if (c.format == DiskFormat::VmdkDescriptor) {
        // Its extents are found beside it, by their names there.
        files.push_back(c.directory.Get());
        path = FdPath(kEngineFirstFile) + "/" + c.descriptor;
    } else {
        files.push_back(diskFd);
        path = FdPath(kEngineFirstFile);
    }
    std::string node = "{\"driver\":\"";
    node += FormatName(c.format);
    node += "\",";
    if (!write) {
        node += "\"read-only\":true,\"force-share\":true,";
    }
    if (c.format == DiskFormat::Vhd) {
        node += "\"force_size_calc\":\"current_size\","; // not the geometry's rounding
    }
    for (std::size_t i = 0; !write && i < c.extents.size(); ++i) {
        node += "\"extents." + std::to_string(i) + ".locking\":\"off\",";
    }
    node += "\"file\":" + FileNode(path, write);
    // The chain from its far end: each node holds the next one's, the last one's none.
    std::string backing = "null";
    for (std::size_t i = c.backing.size(); i-- > 0;) {
        const ChainFile& file = c.backing[i];
        const int at = kEngineFirstFile + static_cast<int>(files.size());
        std::string parent = "{\"driver\":\"";
        parent += FormatName(file.format);
        parent += "\",";
        if (file.format == DiskFormat::Vhd) {
            parent += "\"force_size_calc\":\"current_size\",";
        }
        parent += "\"file\":" + FileNode(FdPath(at), write);
        if (file.format != DiskFormat::Raw) {
            parent += ",\"backing\":" + backing;
        }
        backing = parent + "}";
        files.push_back(file.fd.Get());
    }
    if (c.format != DiskFormat::Raw) {
        node += ",\"backing\":" + backing;
    }
    node += "}";
    // Written through the host's page cache, each flush an fdatasync of the container's file.
    std::vector<std::string> args = {"--cache=writeback", "--aio=threads"};
    if (!write) {
        args.emplace_back("--read-only");
    }
    args.push_back("json:" + node);
    return args;
}

} // namespace sim
