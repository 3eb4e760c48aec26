// SPDX-License-Identifier: MIT
// What a run and the preview share of files: the checks of an open and of a replace, the reads
// that remember what they read, the files remembered against lost updates, and the choice of
// the host's methods.
#include "host/replace.h"
#include "host/calls.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/names.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/refusal.h"
#include "host/seam.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sim {

namespace {

// The last refusal of a replace of each name.
std::vector<std::pair<std::string, Refusal>> refusals;

} // namespace

std::uint32_t Refuse(const Replacement& r, Refusal why, std::uint32_t status) {
    for (auto& refusal : refusals) {
        if (refusal.first == r.name) {
            refusal.second = why;
            return status;
        }
    }
    refusals.emplace_back(r.name, why);
    return status;
}

Refusal RefusalOf(std::string_view name) {
    for (const auto& refusal : refusals) {
        if (SameNameIgnoringCase(refusal.first, name)) {
            return refusal.second;
        }
    }
    return Refusal::None;
}

Replacement::~Replacement() {
    DiscardNewFile();
}

void Replacement::DiscardNewFile() {
    if (!temp.Valid()) {
        return;
    }
    FileState mine;
    FileState atName;
    if (SysStat(temp.Get(), mine) == 0 && SysStatAt(dir.Get(), tempName.c_str(), atName) == 0 &&
        SameFile(mine, atName)) {
        static_cast<void>(SysUnlinkAt(dir.Get(), tempName.c_str())); // else a later run does
    }
    static_cast<void>(temp.Close()); // discarded: nothing of it counts
}

namespace {

const Methods* chosen = nullptr; // once the host has started

struct RememberedFile {
    std::string key;
    FileState st;
    ExpectedContent content;
};
// Every file this process opened with deny read-write, however many: one pushed out of a
// bounded table would pass the lost-update check unseen.
std::vector<RememberedFile> remembered;

RememberedFile* Remembered(const std::string& key) {
    for (RememberedFile& file : remembered) {
        if (file.key == key) {
            return &file;
        }
    }
    return nullptr;
}

} // namespace

// A replace makes its new file in the directory and renames it over the old one: a directory
// in which that cannot be done is refused before anything is made there.
std::uint32_t CheckReplaceable(const Replacement& r) {
    const int dir = r.dir.Get();
    std::uint32_t rc = StatusFromErrno(SysMayWrite(dir, ""), Io::Write);
    if (rc != NO_ERROR) {
        return Refuse(r, Refusal::DirectoryNotWritable, rc);
    }
    // Nothing could be removed from such a directory again.
    FileAttributes attributes;
    rc = StatusFromErrno(SysAttributes(dir, attributes), Io::Other);
    if (rc == NO_ERROR && (attributes.appendOnly || attributes.immutable)) {
        return Refuse(r, Refusal::DirectoryAppendOnly, ERROR_ACCESS_DENIED);
    }
    // A file that is a mount point (a bind mount of one file, say) cannot be renamed over;
    // on the same file system only the mount id tells.
    FileState dirState;
    if (rc == NO_ERROR && !r.Creating()) {
        rc = StatusFromErrno(SysStat(dir, dirState), Io::Other);
    }
    if (rc == NO_ERROR && !r.Creating() && r.old.st.mountId != 0 && dirState.mountId != 0 &&
        r.old.st.mountId != dirState.mountId) {
        rc = Refuse(r, Refusal::MountPoint, StatusFromErrno(kErrBusy, Io::Write));
    }
    return rc;
}

std::uint32_t OpenDirectoryFileToRead(HostPath& path, OpenedFile& out) {
    // Refused by its type before it is opened: opening a device can act on the device.
    if (!path.exists || path.st.type != FileType::Regular) {
        return ERROR_FILE_NOT_FOUND;
    }
    OpenedFile file;
    file.methods = path.methods;
    int err = SysOpenForReading(path.dir.Get(), path.name.c_str(), file.fd);
    if (err == 0) {
        err = SysStat(file.fd.Get(), file.st);
    }
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    if (file.st.type != FileType::Regular) {
        return ERROR_ACCESS_DENIED;
    }
    out = std::move(file);
    return NO_ERROR;
}

std::uint32_t ReadDirectoryFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                                  std::uint64_t offset, std::uint32_t& done) {
    return StatusFromErrno(SysReadAt(file.fd.Get(), buffer, count, offset, done), Io::Read);
}

std::uint32_t CheckWritable(const HostPath& path, const OpenedFile& file) {
    return CheckFileWritable(path.dir.Get(), path.name.c_str(), file.fd.Get(), file.st, false);
}

std::uint32_t CheckFileWritable(int dirFd, const char* name, int fd, const FileState& st,
                                bool followLink) {
    // Permission, a read-only mount, an immutable file: what a read-write open would meet.
    std::uint32_t rc = StatusFromErrno(
        followLink ? SysMayWriteFollowing(dirFd, name) : SysMayWrite(dirFd, name), Io::Write);
    FileAttributes attributes;
    if (rc == NO_ERROR) {
        rc = StatusFromErrno(SysAttributes(fd, attributes), Io::Other);
    }
    if (rc == NO_ERROR && (attributes.appendOnly || attributes.immutable)) {
        rc = ERROR_ACCESS_DENIED;
    }
    // The host's read-only attribute is the owner-write bit; root is bound by it too.
    if (rc == NO_ERROR && (st.permissions & kOwnerWrite) == 0) {
        rc = ERROR_ACCESS_DENIED;
    }
    return rc;
}

std::uint32_t ReadOpened(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done) {
    done = 0;
    const std::uint32_t rc = file.methods->read(file, buffer, count, done);
    if (rc == NO_ERROR) {
        file.hash.Add(buffer, done);
    } else {
        file.hashWhole = false;
    }
    file.position += done;
    return rc;
}

ExpectedContent ContentRead(OpenedFile& file) {
    // A reader that stopped short of the end read a part only; the rest, as the file was when
    // opened, is read now, so that the whole of it must still be there at a replace.
    static char piece[kPieceSize];
    while (file.hashWhole && file.position < file.st.size) {
        const auto want = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(file.st.size - file.position, kPieceSize));
        std::uint32_t done = 0;
        const std::uint32_t rc = ReadOpened(file, piece, want, done);
        if (rc != NO_ERROR || done == 0) {
            file.hashWhole = false;
        }
    }
    return {file.hashWhole, file.hash.Digest()};
}

std::uint32_t ReadWholeFile(OpenedFile& file, std::string& out) {
    if (file.st.size > 0x7FFFFFFF) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    out.assign(static_cast<std::size_t>(file.st.size), '\0');
    std::uint32_t done = 0;
    const std::uint32_t rc =
        ReadOpened(file, out.data(), static_cast<std::uint32_t>(out.size()), done);
    if (rc != NO_ERROR) {
        return rc;
    }
    // Shorter than its size: changed under the lock by someone who does not take it.
    return done == out.size() ? NO_ERROR : ERROR_READ_FAULT;
}

void RememberFile(const std::string& key, const FileState& st) {
    if (RememberedFile* file = Remembered(key)) {
        file->st = st;
        file->content = ExpectedContent{};
        return;
    }
    remembered.push_back({key, st, ExpectedContent{}});
}

void RememberContent(const std::string& key, const ExpectedContent& content) {
    if (RememberedFile* file = Remembered(key)) {
        file->content = content;
    }
}

void ForgetFile(const std::string& key) {
    std::erase_if(remembered, [&](const RememberedFile& file) { return file.key == key; });
}

bool StillRememberedFile(const HostPath& path, ExpectedContent& expected) {
    expected = ExpectedContent{};
    const RememberedFile* file = Remembered(path.key);
    if (file == nullptr) {
        return true; // never opened to be read: nothing of it can be lost
    }
    // A file read only in part, or not at all, has content that nobody knows: refused.
    expected = file->content;
    return path.exists && SameFileUnchanged(file->st, path.st) && file->content.known;
}

std::uint32_t BeginReplace(HostPath& path, OpenedFile old, Wait wait, std::uint32_t initialSize,
                           const ExpectedContent& expected, Replacement& out) {
    std::uint32_t rc = NO_ERROR;
    if (!old.Valid() && path.exists) {
        rc = path.methods->open(path, wait, old);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // Built here and handed over only when it has begun: a failure on the way lets go of the
    // old file at once.
    Replacement r;
    r.methods = path.methods;
    r.dir = std::move(path.dir);
    r.name = path.name;
    r.key = path.key;
    r.old = std::move(old);
    r.initialSize = initialSize;
    r.expected = expected;
    Refuse(r, Refusal::None, NO_ERROR);
    rc = r.methods->check(r);
    if (rc == NO_ERROR) {
        r.methods->cleanup(r.dir.Get());
        rc = r.methods->begin(r);
    }
    if (rc == NO_ERROR) {
        out = std::move(r);
    }
    return rc;
}

bool StartHost(const Methods& methods) {
    if (chosen == nullptr) {
        SysStartHost();
        chosen = &methods;
        // Nothing to do about a full table of exit handlers: the calls end the session anyway.
        static_cast<void>(std::atexit(EndAtExit));
    }
    return chosen == &methods;
}

const Methods& Host() {
    return chosen != nullptr ? *chosen : kRunMethods;
}

} // namespace sim
