// SPDX-License-Identifier: MIT
// Share-mode locks and the all-or-nothing replace of a file.
#include "host/host.h"
#include "host/sim.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace sim {
namespace {

// How often a lock is retried on a file that keeps being replaced under it.
constexpr int kLockAttempts = 100;
constexpr int kNameAttempts = 100;
// The hidden files of a replace: the new content, and (from earlier versions) a second name
// that kept the old content. Both end in "-<pid>-<n>".
constexpr std::string_view kNewPrefix = ".xjnew-";
constexpr std::string_view kOldPrefix = ".xjold-";

struct RememberedFile {
    std::string key;
    struct stat st {};
};
std::array<RememberedFile, 16> remembered;
std::size_t nextRemembered = 0;

const RememberedFile* Remembered(const std::string& key) {
    for (const RememberedFile& file : remembered) {
        if (!file.key.empty() && file.key == key) {
            return &file;
        }
    }
    return nullptr;
}

// The process that made a hidden file, from its name; 0 when the name is not one of ours.
unsigned OwnerOfHiddenFile(std::string_view name) {
    if (name.substr(0, kNewPrefix.size()) != kNewPrefix &&
        name.substr(0, kOldPrefix.size()) != kOldPrefix) {
        return 0;
    }
    unsigned pid = 0;
    std::size_t at = kNewPrefix.size();
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 0x10000000; ++at) {
        pid = pid * 10 + static_cast<unsigned>(name[at] - '0');
    }
    return (at < name.size() && name[at] == '-') ? pid : 0;
}

// Removes what runs that were killed left beside the files they replaced. A run holds the
// lock of its new file for as long as the file has its hidden name, and its process lives:
// a file whose process is gone and whose lock is free belongs to nobody. A second name of
// the target itself, whose lock is ours already, is only a name.
void RemoveLeftovers(int dirFd, const Fd& target) {
    std::string names;
    if (SysListDir(dirFd, names) != 0) {
        return;
    }
    struct stat ours {};
    const bool isTarget = target.Valid() && SysStat(target.Get(), ours) == 0;
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        const unsigned pid = OwnerOfHiddenFile(name);
        if (pid == 0 || pid == SysProcessId() || SysProcessAlive(pid)) {
            continue;
        }
        Fd fd;
        struct stat held {};
        struct stat now {};
        if (SysOpenAt(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd) == 0 &&
            SysStat(fd.Get(), held) == 0 && S_ISREG(held.st_mode) &&
            ((isTarget && SameFile(held, ours)) || SysLock(fd.Get(), Wait::None) == 0) &&
            SysStatAt(dirFd, name.c_str(), now) == 0 && SameFile(held, now)) {
            SysUnlinkAt(dirFd, name.c_str());
        }
    }
}

// Creates the new, empty file beside the target under a name of our own, and locks it.
int CreateBeside(int dirFd, std::string& name, Fd& out) {
    int err = EEXIST;
    for (int n = 0; n < kNameAttempts && err == EEXIST; ++n) {
        name = std::string(kNewPrefix) + std::to_string(SysProcessId()) + "-" + std::to_string(n);
        err = SysOpenAt(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, out);
    }
    if (err == 0) {
        err = SysLock(out.Get(), Wait::None);
    }
    if (err != 0 && out.Valid()) {
        out.Close();
        SysUnlinkAt(dirFd, name.c_str());
    }
    return err;
}

void RemoveNewFile(Replacement& r) {
    if (r.temp.Valid()) {
        r.temp.Close();
        SysUnlinkAt(r.dir.Get(), r.tempName.c_str());
    }
}

// Makes the new file and gives it what the replace has written so far: the old file's first
// r.written bytes, all equal to what was written.
std::uint32_t StartNewFile(Replacement& r) {
    int err = CreateBeside(r.dir.Get(), r.tempName, r.temp);
    if (err == 0) {
        err = SysAllocate(r.temp.Get(), r.initialSize);
    }
    std::array<unsigned char, 16 * 1024> chunk;
    for (std::uint64_t at = 0; err == 0 && at < r.written;) {
        const auto want = static_cast<std::uint32_t>(r.written - at < chunk.size() ? r.written - at
                                                                                   : chunk.size());
        std::uint32_t got = 0;
        err = SysReadAt(r.locked.Get(), chunk.data(), want, at, got);
        if (err == 0 && got != want) {
            err = EIO; // the old file shrank under its lock
        }
        if (err == 0) {
            err = SysWriteAll(r.temp.Get(), chunk.data(), want);
        }
        at += want;
    }
    r.sameSoFar = false;
    if (err != 0) {
        RemoveNewFile(r);
    }
    return StatusFromErrno(err, Io::Write);
}

// Whether the old file's next bytes are data: reads them in pieces of a fixed size.
int OldFileHolds(Replacement& r, const unsigned char* data, std::uint32_t count, bool& same) {
    same = r.written + count <= static_cast<std::uint64_t>(r.old.st_size);
    std::array<unsigned char, 16 * 1024> chunk;
    for (std::uint32_t at = 0; same && at < count;) {
        const auto want =
            static_cast<std::uint32_t>(count - at < chunk.size() ? count - at : chunk.size());
        std::uint32_t got = 0;
        int err = SysReadAt(r.locked.Get(), chunk.data(), want, r.written + at, got);
        if (err != 0) {
            return err;
        }
        same = got == want && std::memcmp(chunk.data(), data + at, want) == 0;
        at += want;
    }
    return 0;
}

// Gives the new file the old one's owner, group and permission bits, owner first (a change
// of owner clears the set-user and set-group bits). Only what differs is changed, so a file
// system without owners or modes (FAT) is not asked; what it cannot keep fails the replace.
int KeepAttributes(const Replacement& r) {
    const int fd = r.temp.Get();
    const bool creating = !r.locked.Valid();
    const unsigned wanted = creating ? SysCreationMode() : (r.old.st_mode & 07777u);
    struct stat st {};
    int err = SysStat(fd, st);
    if (err == 0 && !creating && (st.st_uid != r.old.st_uid || st.st_gid != r.old.st_gid)) {
        err = SysChangeOwner(fd, r.old.st_uid, r.old.st_gid);
        if (err == 0) {
            err = SysStat(fd, st);
        }
    }
    if (err == 0 && (st.st_mode & 07777u) != wanted) {
        err = SysChangeMode(fd, wanted);
        if (err == 0) {
            err = SysStat(fd, st);
        }
        if (creating && err != 0 && (st.st_mode & S_IWUSR) != 0) {
            err = 0; // no modes here: the file is writable, which is all a new file needs
        }
    }
    if (err == 0 && !creating &&
        (st.st_uid != r.old.st_uid || st.st_gid != r.old.st_gid ||
         (st.st_mode & 07777u) != wanted)) {
        err = EPERM; // changed, but not kept: the group of a set-group file, say
    }
    return err;
}

// The target is still the file that the replace locked, unchanged: nobody who ignores the
// lock has written it or put another in its place.
bool TargetUnchanged(const Replacement& r) {
    struct stat locked {};
    struct stat atName {};
    return SysStat(r.locked.Get(), locked) == 0 && SameFileUnchanged(r.old, locked) &&
           SysStatAt(r.dir.Get(), r.name.c_str(), atName) == 0 && SameFile(locked, atName);
}

// The checks of a commit, without its writes: the new content is kept for the preview.
std::uint32_t CommitPreview(Replacement& r) {
    const bool creating = !r.locked.Valid();
    std::uint32_t rc = r.error;
    if (rc == NO_ERROR && !creating && !TargetUnchanged(r)) {
        rc = ERROR_SHARING_VIOLATION;
    }
    struct stat st {};
    if (rc == NO_ERROR && creating && SysStatAt(r.dir.Get(), r.name.c_str(), st) == 0) {
        rc = ERROR_SHARING_VIOLATION;
    }
    // A replace makes its new file in the directory: one it may not write there fails.
    if (rc == NO_ERROR) {
        rc = StatusFromErrno(SysCanCreateIn(r.dir.Get()), Io::Write);
    }
    std::string before;
    if (rc == NO_ERROR && !creating) {
        rc = ReadWholeFile(r.locked.Get(), before);
    }
    if (rc == NO_ERROR) {
        KeepWouldWrite(r.dir.Get(), r.name, !creating, std::move(before), std::move(r.kept));
        ForgetFile(r.key);
    }
    r.locked.Close();
    return rc;
}

} // namespace

void RememberFile(const std::string& key, const struct stat& st) {
    for (RememberedFile& file : remembered) {
        if (file.key == key) {
            file.st = st;
            return;
        }
    }
    RememberedFile& slot = remembered[nextRemembered];
    nextRemembered = (nextRemembered + 1) % remembered.size();
    slot.key = key;
    slot.st = st;
}

void ForgetFile(const std::string& key) {
    for (RememberedFile& file : remembered) {
        if (file.key == key) {
            file.key.clear();
        }
    }
}

bool StillRememberedFile(const HostPath& path) {
    const RememberedFile* file = Remembered(path.key);
    return file == nullptr || (path.exists && SameFileUnchanged(file->st, path.st));
}

std::uint32_t OpenLocked(HostPath& path, Wait wait, Fd& out) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (!path.exists) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Refused by its type before it is opened: opening a device can act on the device.
        if (!S_ISREG(path.st.st_mode)) {
            return ERROR_ACCESS_DENIED;
        }
        Fd fd;
        int err =
            SysOpenAt(path.dir.Get(), path.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, fd);
        struct stat st {};
        if (err == 0) {
            err = SysStat(fd.Get(), st);
        }
        // The host's read-only attribute is the owner-write bit; root is bound by it too.
        if (err == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
            return ERROR_ACCESS_DENIED;
        }
        if (err == 0) {
            err = SysLock(fd.Get(), wait);
        }
        struct stat now {};
        int nowErr = ENOENT;
        if (err == 0 || err == ENOENT) {
            nowErr = SysStatAt(path.dir.Get(), path.name.c_str(), now);
        }
        if (err == 0 && nowErr == 0 && SameFile(now, st)) {
            // The lock is won: what the file holds now is what the holder reads.
            if (SysStat(fd.Get(), path.st) != 0) {
                path.st = st;
            }
            out = std::move(fd);
            return NO_ERROR;
        }
        if (err != 0 && err != ENOENT) {
            return StatusFromErrno(err, Io::Other);
        }
        // Replaced or removed meanwhile: whoever reads must read the current file. Only a
        // clear "no such file" at the name counts as gone.
        if (nowErr != 0 && nowErr != ENOENT) {
            return StatusFromErrno(nowErr, Io::Other);
        }
        path.exists = nowErr == 0;
        path.st = now;
    }
    return ERROR_SHARING_VIOLATION;
}

std::uint32_t BeginReplace(HostPath& path, Fd locked, Wait wait, std::uint32_t initialSize,
                           Replacement& out) {
    std::uint32_t rc = NO_ERROR;
    if (!locked.Valid() && path.exists) {
        rc = OpenLocked(path, wait, locked);
    }
    if (rc == NO_ERROR && !previewMode) {
        RemoveLeftovers(path.dir.Get(), locked);
    }
    if (rc == NO_ERROR) {
        out.dir = std::move(path.dir);
        out.name = path.name;
        out.key = path.key;
        out.locked = std::move(locked);
        out.old = path.st;
        out.initialSize = initialSize;
        // Content of the old file's size may turn out to be the old content: wait and see.
        out.sameSoFar = !previewMode && out.locked.Valid() &&
                        static_cast<std::uint64_t>(path.st.st_size) == initialSize;
        if (!out.sameSoFar && !previewMode) {
            rc = StartNewFile(out);
        }
    }
    if (rc != NO_ERROR) {
        out = Replacement{}; // lets go of the old file's lock
    }
    return rc;
}

std::uint32_t WriteReplacement(Replacement& r, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (previewMode) {
        if (r.error == NO_ERROR) {
            r.kept.append(static_cast<const char*>(data), count);
        }
        return r.error;
    }
    if (r.error == NO_ERROR && r.sameSoFar) {
        bool same = false;
        int err = OldFileHolds(r, bytes, count, same);
        if (err != 0) {
            r.error = StatusFromErrno(err, Io::Read);
        } else if (same) {
            r.written += count;
            return NO_ERROR;
        } else {
            r.error = StartNewFile(r);
        }
    }
    if (r.error == NO_ERROR) {
        int err = SysWriteAll(r.temp.Get(), bytes, count);
        r.error = StatusFromErrno(err, Io::Write);
        r.written += count;
    }
    return r.error;
}

std::uint32_t CommitReplace(Replacement& r) {
    if (previewMode) {
        return CommitPreview(r);
    }
    std::uint32_t rc = r.error;
    if (rc == NO_ERROR && r.sameSoFar && r.written < static_cast<std::uint64_t>(r.old.st_size)) {
        rc = StartNewFile(r); // shorter than the old file after all
    }
    const bool unchanged = rc == NO_ERROR && r.sameSoFar;
    const bool creating = !r.locked.Valid();
    int err = 0;
    if (rc == NO_ERROR && !unchanged) {
        err = KeepAttributes(r);
        if (err == 0) {
            err = SysSync(r.temp.Get());
        }
        rc = StatusFromErrno(err, Io::Write);
    }
    if (rc == NO_ERROR && !creating && !TargetUnchanged(r)) {
        rc = ERROR_SHARING_VIOLATION;
    }
    if (rc == NO_ERROR && !unchanged) {
        const int dir = r.dir.Get();
        err = creating ? SysRenameNoReplaceAt(dir, r.tempName.c_str(), r.name.c_str())
                       : SysRenameAt(dir, r.tempName.c_str(), r.name.c_str());
        if (err == EEXIST) {
            rc = ERROR_SHARING_VIOLATION; // created by another meanwhile: theirs stays
        } else if (err != 0) {
            rc = StatusFromErrno(err, Io::Write);
        } else {
            r.temp.Close();
            // The new content is in place, whole; a failed flush of the directory cannot be
            // undone without a second name for the old file, which FAT does not have.
            SysSync(dir);
        }
    }
    if (rc == NO_ERROR) {
        ForgetFile(r.key); // the load that the replace followed is used up
    }
    RemoveNewFile(r);
    r.locked.Close();
    return rc;
}

} // namespace sim
