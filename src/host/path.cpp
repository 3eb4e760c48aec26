// SPDX-License-Identifier: MIT
// Host paths on the host root: drives/<letter>/..., names matched without regard to case,
// never outside the drive, never through a symbolic link.
#include "host/path.h"
#include "host/host.h"
#include "host/image.h"
#include "host/methods.h"
#include "host/names.h"
#include "host/preview_record.h"
#include "host/profile.h"
#include "host/seam.h"

#include <vector>

namespace sim {

unsigned char FoldCase(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) !=
            FoldCase(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

constexpr std::size_t kMaxPath = 259;      // characters, without the NUL
constexpr std::size_t kMaxComponent = 255; // characters of one name

// Paths of different host roots are different paths, also to a process that moves between
// them.
std::uint32_t RootKey(std::string& key) {
    FileState st;
    const int err = SysStatAt(kCurrentDirectory, ".", st);
    key = std::to_string(st.device) + ":" + std::to_string(st.inode) + ":";
    return StatusFromErrno(err, Io::Other);
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Finds the entry that a name means: the exact name when it exists, else the entry that
// matches without regard to case (the smallest, when several do, so that the choice never
// depends on the order of the directory). found is false when none does.
int FindEntry(int dirFd, const std::string& name, std::string& actual, FileState& st, bool& found) {
    found = false;
    int err = SysStatAt(dirFd, name.c_str(), st);
    if (err == 0) {
        actual = name;
        found = true;
        return 0;
    }
    if (err != kErrNoEntry) {
        return err;
    }
    std::string names;
    err = SysListDir(dirFd, names);
    if (err != 0) {
        return err;
    }
    std::string best;
    bool any = false;
    for (std::size_t at = 0; at < names.size();) {
        std::string_view entry(names.c_str() + at);
        at += entry.size() + 1;
        if (SameNameIgnoringCase(entry, name) && (!any || entry < best)) {
            best = entry;
            any = true;
        }
    }
    if (!any) {
        return 0;
    }
    err = SysStatAt(dirFd, best.c_str(), st);
    if (err == kErrNoEntry) {
        return 0; // removed since the listing: as if never there
    }
    if (err != 0) {
        return err;
    }
    actual = best;
    found = true;
    return 0;
}

// Splits the part of a path behind its drive into names: empty names and "." are skipped, and
// ".." drops the name before it, never more than there are.
std::uint32_t SplitNames(std::string_view rest, std::vector<std::string>& names) {
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !IsSeparator(rest[end])) {
            ++end;
        }
        std::string_view name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
            continue;
        }
        if (name.size() > kMaxComponent) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        names.emplace_back(name);
    }
    return NO_ERROR;
}

} // namespace

DriveFault FaultOf(std::uint32_t status) {
    return status == ERROR_ACCESS_DENIED ? DriveFault::Permission : DriveFault::HostError;
}

std::uint32_t HostIniValue(std::string_view app, std::string_view key, std::string& value,
                           bool& found, KeyCase keys) {
    found = false;
    HostPath ini;
    std::uint32_t rc = OpenRootFile("host.ini", ini);
    if (rc != NO_ERROR || !ini.exists) {
        return rc;
    }
    Fd fd;
    rc = ini.st.type == FileType::Regular
             ? StatusFromErrno(SysOpenForReading(ini.dir.Get(), ini.name.c_str(), fd), Io::Read)
             : ERROR_ACCESS_DENIED;
    if (rc == NO_ERROR) {
        rc = FindProfileValueInFile(fd.Get(), app, key, value, found, keys);
    }
    return rc;
}

namespace {

std::uint32_t OpenDrive(char letter, Drive& out, const Methods*& methods) {
    Fd drives;
    std::uint32_t rc =
        StatusFromErrno(SysOpenDirectory(kCurrentDirectory, "drives", true, drives), Io::Other);
    std::string actual;
    FileState st;
    bool found = false;
    if (rc == NO_ERROR) {
        rc = StatusFromErrno(FindEntry(drives.Get(), std::string(1, letter), actual, st, found),
                             Io::Other);
    }
    if (rc == NO_ERROR && !found) {
        return ERROR_INVALID_DRIVE;
    }
    out.place = "drives/" + actual;
    out.source.place = out.place;
    // The drive itself may be a link (the host's mount table); nothing below it may. What it
    // is, a directory or an image file, picks the methods of every path on it.
    DriveTrouble& why = out.trouble;
    if (rc == NO_ERROR) {
        const int err = SysStatFollowing(drives.Get(), actual.c_str(), st);
        rc = StatusFromErrno(err, Io::Other);
        why.fault = err == kErrNoEntry || err == kErrLoop ? DriveFault::DanglingLink
                    : rc != NO_ERROR                      ? FaultOf(rc)
                                                          : DriveFault::None;
        why.status = rc;
    }
    if (rc == NO_ERROR && st.type == FileType::Regular) {
        methods = Host().image;
        out.source.kind = DriveKind::Image;
        return OpenImageDrive(letter, std::move(drives), actual, st, out);
    }
    methods = &Host();
    if (rc == NO_ERROR) {
        rc = StatusFromErrno(SysOpenDirectory(drives.Get(), actual.c_str(), true, out.dir),
                             Io::Other);
        why.fault = rc == NO_ERROR                   ? DriveFault::None
                    : st.type != FileType::Directory ? DriveFault::NotRegular
                                                     : FaultOf(rc);
        why.status = rc;
        out.source.kind = rc == NO_ERROR ? DriveKind::Directory : DriveKind::Unknown;
    }
    // No drives/, or no directory for the letter: no such drive.
    return (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) ? ERROR_INVALID_DRIVE : rc;
}

} // namespace

// Keys ignore case as names do, so that a file has one key however a path spells it.
void AppendToKey(std::string& key, std::string_view name) {
    key += '\\';
    for (char c : name) {
        key += static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
    }
}

std::uint32_t ResolvePath(std::string_view path, HostPath& out) {
    if (path.size() > kMaxPath) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    char letter;
    std::string_view rest;
    if (path.size() >= 2 && path[1] == ':') {
        letter = static_cast<char>(FoldCase(static_cast<unsigned char>(path[0])));
        rest = path.substr(2);
        if (letter < 'A' || letter > 'Z') {
            return ERROR_INVALID_DRIVE;
        }
    } else {
        // The current directory is the boot drive's root.
        const std::uint32_t rc = BootDriveLetter(letter);
        if (rc != NO_ERROR) {
            return rc;
        }
        rest = path;
    }
    std::vector<std::string> names;
    std::uint32_t rc = SplitNames(rest, names);
    std::string key;
    if (rc == NO_ERROR) {
        rc = RootKey(key);
    }
    key += letter;
    key += ':';
    Drive drive;
    const Methods* methods = nullptr;
    if (rc == NO_ERROR) {
        rc = OpenDrive(letter, drive, methods);
        NoteDrive(letter, drive.trouble, drive.source);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    out.methods = methods;
    out.key = std::move(key);
    return methods->resolve(drive, names, out);
}

std::uint32_t ResolveInDirectory(Drive& drive, const std::vector<std::string>& names,
                                 HostPath& out) {
    std::uint32_t rc = NO_ERROR;
    Fd dir = std::move(drive.dir);
    std::string key = std::move(out.key);
    for (std::size_t i = 0; rc == NO_ERROR && i + 1 < names.size(); ++i) {
        std::string actual;
        FileState st;
        bool found = false;
        const int err = FindEntry(dir.Get(), names[i], actual, st, found);
        if (err != 0) {
            rc = StatusFromErrno(err, Io::Other);
        } else if (!found) {
            rc = ERROR_PATH_NOT_FOUND;
        } else if (st.type == FileType::Link) {
            rc = ERROR_ACCESS_DENIED;
        } else if (st.type != FileType::Directory) {
            rc = ERROR_PATH_NOT_FOUND;
        } else {
            Fd next;
            // Not following: a directory swapped for a link (or a file) since the look is
            // refused too.
            rc = StatusFromErrno(SysOpenDirectory(dir.Get(), actual.c_str(), false, next),
                                 Io::Other);
            if (rc == ERROR_FILE_NOT_FOUND) {
                rc = ERROR_PATH_NOT_FOUND;
            } else if (rc == ERROR_PATH_NOT_FOUND) {
                rc = ERROR_ACCESS_DENIED;
            } else if (rc == NO_ERROR) {
                dir = std::move(next);
                AppendToKey(key, actual);
            }
        }
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    out.dir = std::move(dir);
    out.name.clear();
    out.exists = false;
    out.key = std::move(key);
    if (names.empty()) {
        return NO_ERROR;
    }
    bool found = false;
    const int err = FindEntry(out.dir.Get(), names.back(), out.name, out.st, found);
    if (err != 0) {
        return StatusFromErrno(err, Io::Other);
    }
    if (!found) {
        out.name = names.back();
    } else if (out.st.type == FileType::Link) {
        return ERROR_ACCESS_DENIED;
    }
    out.exists = found;
    AppendToKey(out.key, out.name);
    return NO_ERROR;
}

std::uint32_t OpenRootFile(std::string_view name, HostPath& out) {
    int err = SysOpenDirectory(kCurrentDirectory, ".", true, out.dir);
    if (err != 0) {
        return StatusFromErrno(err, Io::Other);
    }
    out.methods = &Host();
    out.name = name;
    const std::uint32_t rc = RootKey(out.key);
    if (rc != NO_ERROR) {
        return rc;
    }
    out.key += "\\";
    out.key += name;
    err = SysStatAt(out.dir.Get(), out.name.c_str(), out.st);
    out.exists = err == 0;
    if (err != 0 && err != kErrNoEntry) {
        return StatusFromErrno(err, Io::Other);
    }
    if (out.exists && out.st.type == FileType::Link) {
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

std::uint32_t BootDriveLetter(char& letter) {
    letter = 'C';
    std::string value;
    bool found = false;
    const std::uint32_t rc = HostIniValue("Host", "BootDrive", value, found);
    if (rc != NO_ERROR) {
        return rc; // there, but not readable: no drive is the boot drive on a guess
    }
    const char given = found && value.size() == 1
                           ? static_cast<char>(FoldCase(static_cast<unsigned char>(value[0])))
                           : 'C';
    letter = (given >= 'A' && given <= 'Z') ? given : 'C';
    return NO_ERROR;
}

} // namespace sim
