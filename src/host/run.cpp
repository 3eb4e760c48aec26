// SPDX-License-Identifier: MIT
// How a run treats files: it opens them for reading and locks them, waits for others' locks
// within one budget, clears away what killed runs left, and replaces a file all at once by a
// new file beside it, renamed over the old one.
#include "host/hash.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/refusal.h"
#include "host/replace.h"
#include "host/seam.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace sim {
namespace {

// How often a lock is retried on a file that keeps being replaced under it.
constexpr int kLockAttempts = 100;
constexpr unsigned kLongestNapMilliseconds = 8;
// The new file of a replace is ".xjnew-<pid>-<n>", n below kNameAttempts.
constexpr std::string_view kNewPrefix = ".xjnew-";
constexpr unsigned kNameAttempts = 100;

// What all the lock waits of this process have left to spend.
std::uint64_t budgetLeft = kLockBudgetMilliseconds;
// Atomic for a test that watches it from another thread while a call waits.
std::atomic<unsigned> waitsBegun = 0;

// Takes fd's exclusive lock, waiting as wait allows: 0, or errno (EWOULDBLOCK when another
// holds it past the wait).
int WaitForLock(int fd, Wait wait) {
    // Polled rather than blocking: a blocking flock(2) waits for as long as the holder likes.
    unsigned nap = 1;
    bool waiting = false;
    for (;;) {
        const int err = SysTryLock(fd);
        if (err != kErrWouldBlock || wait == Wait::None || budgetLeft == 0) {
            return err;
        }
        if (!waiting) {
            waiting = true;
            ++waitsBegun;
        }
        const std::uint64_t before = SysMillisecondsNow();
        SysSleepMilliseconds(static_cast<unsigned>(std::min<std::uint64_t>(nap, budgetLeft)));
        const std::uint64_t spent = std::max<std::uint64_t>(SysMillisecondsNow() - before, 1);
        budgetLeft -= std::min(spent, budgetLeft);
        nap = std::min(nap * 2, kLongestNapMilliseconds);
    }
}

// Locks the file that fd, open for reading, holds at dirFd/name (state st). A file system that
// makes flock(2) a byte-range lock (NFS) lends an exclusive one only to a descriptor open for
// writing: there the file is opened again, for writing because the lock needs it, and that
// descriptor takes fd's place if it is the same file. 0, or errno: ENOENT when the name is
// no longer that file.
int LockForReading(int dirFd, const char* name, const FileState& st, Wait wait, Fd& fd) {
    int err = WaitForLock(fd.Get(), wait);
    if (err != kErrBadDescriptor) {
        return err;
    }
    Fd writable;
    FileState opened;
    err = SysOpenForLocking(dirFd, name, writable);
    if (err == 0) {
        err = SysStat(writable.Get(), opened);
    }
    if (err == 0 && !SameFile(opened, st)) {
        err = kErrNoEntry;
    }
    if (err != 0) {
        return err;
    }
    fd = std::move(writable); // the read-only descriptor held no lock to lose
    return WaitForLock(fd.Get(), wait);
}

// The run's open of an existing file: read-only, checked as a read-write open would be, and
// locked. A lock won on a file that was replaced meanwhile is retried on the new one.
std::uint32_t OpenLocked(HostPath& path, Wait wait, OpenedFile& out) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (!path.exists) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Refused by its type before it is opened: opening a device can act on the device.
        if (path.st.type != FileType::Regular) {
            return ERROR_ACCESS_DENIED;
        }
        OpenedFile file;
        file.methods = path.methods;
        int err = SysOpenForReading(path.dir.Get(), path.name.c_str(), file.fd);
        if (err == 0) {
            err = SysStat(file.fd.Get(), file.st);
        }
        if (err != 0 && err != kErrNoEntry) {
            return StatusFromErrno(err, Io::Other);
        }
        if (err == 0) {
            const std::uint32_t rc =
                file.st.type == FileType::Regular ? CheckWritable(path, file) : ERROR_ACCESS_DENIED;
            if (rc != NO_ERROR) {
                return rc;
            }
            err = LockForReading(path.dir.Get(), path.name.c_str(), file.st, wait, file.fd);
            if (err != 0 && err != kErrNoEntry) {
                return StatusFromErrno(err, Io::Other);
            }
        }
        FileState now;
        const int nowErr = SysStatAt(path.dir.Get(), path.name.c_str(), now);
        if (err == 0 && nowErr == 0 && SameFile(now, file.st)) {
            // The lock is won: what the file holds now is what the holder reads.
            if (SysStat(file.fd.Get(), now) == 0) {
                file.st = now;
            }
            path.st = file.st;
            out = std::move(file);
            return NO_ERROR;
        }
        // Replaced or removed meanwhile: whoever reads must read the current file. Only a
        // clear "no such file" at the name counts as gone.
        if (nowErr != 0 && nowErr != kErrNoEntry) {
            return StatusFromErrno(nowErr, Io::Other);
        }
        path.exists = nowErr == 0;
        path.st = now;
    }
    return ERROR_SHARING_VIOLATION;
}

std::uint32_t LockDirectory(const Fd& dir, Wait wait) {
    return TakeLock(dir.Get(), wait);
}

std::uint32_t ReadFile(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done) {
    return StatusFromErrno(SysRead(file.fd.Get(), buffer, count, done), Io::Read);
}

// Whether name is exactly of the form the new files of a replace have.
bool IsNewFileName(std::string_view name) {
    if (name.substr(0, kNewPrefix.size()) != kNewPrefix) {
        return false;
    }
    name.remove_prefix(kNewPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    // Decimal, without a sign or a leading zero, as std::to_chars writes them.
    auto number = [](std::string_view digits, unsigned& value) {
        const char* end = digits.data() + digits.size();
        return !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
               std::from_chars(digits.data(), end, value).ptr == end;
    };
    unsigned pid = 0;
    unsigned n = 0;
    return number(name.substr(0, dash), pid) && pid != 0 && number(name.substr(dash + 1), n) &&
           n < kNameAttempts;
}

// Removes what killed runs left beside the files they replaced. A live run holds the lock of
// its new file for as long as the file has its hidden name, so a file of that name whose lock
// is free belongs to nobody, whatever process its number now names (after a reboot, or in
// another PID namespace, where the same number is another process). Only a regular file is
// opened, and only once it was looked at.
void RemoveLeftovers(int dirFd) {
    std::string names;
    if (SysListDir(dirFd, names) != 0) {
        return; // tried again by the next run
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        FileState seen;
        if (!IsNewFileName(name) || SysStatAt(dirFd, name.c_str(), seen) != 0 ||
            seen.type != FileType::Regular) {
            continue;
        }
        Fd fd;
        FileState held;
        FileState now;
        if (SysOpenForReading(dirFd, name.c_str(), fd) == 0 && SysStat(fd.Get(), held) == 0 &&
            SameFile(held, seen) &&
            LockForReading(dirFd, name.c_str(), held, Wait::None, fd) == 0 &&
            SysStatAt(dirFd, name.c_str(), now) == 0 && SameFile(held, now)) {
            static_cast<void>(SysUnlinkAt(dirFd, name.c_str())); // else the next run does
        }
    }
}

// Whether the name in the directory still is the open file.
bool NameIs(int dirFd, const std::string& name, int fd) {
    FileState mine;
    FileState atName;
    return SysStat(fd, mine) == 0 && SysStatAt(dirFd, name.c_str(), atName) == 0 &&
           SameFile(mine, atName);
}

// Creates the new, empty file beside the target under a name of our own, and locks it. A
// cleaner takes only a file whose lock is free; one that took this file in the moment
// between its creation and its lock has removed it: the next name is tried.
int CreateBeside(int dirFd, unsigned mode, std::string& name, Fd& out) {
    for (unsigned n = 0; n < kNameAttempts; ++n) {
        name = std::string(kNewPrefix) + std::to_string(SysProcessId()) + "-" + std::to_string(n);
        Fd fd;
        int err = SysCreateNew(dirFd, name.c_str(), mode, fd);
        if (err == kErrExists) {
            continue; // a live run's, or a leftover that a later run will clear
        }
        if (err == 0) {
            err = SysTryLock(fd.Get());
        }
        if (err == 0 && NameIs(dirFd, name, fd.Get())) {
            out = std::move(fd);
            return 0;
        }
        if (fd.Valid() && NameIs(dirFd, name, fd.Get())) {
            static_cast<void>(SysUnlinkAt(dirFd, name.c_str())); // else the next run does
        }
        if (err != 0 && err != kErrWouldBlock) {
            return err;
        }
    }
    return kErrExists;
}

// Makes the new file and gives it what the replace has written so far: the old file's first
// r.written bytes, all equal to what was written. A created file gets what the umask (or the
// directory's default ACL) gives, the old file's replacement only its owner's access until
// the old file's protection is put on it.
std::uint32_t StartNewFile(Replacement& r) {
    int err = CreateBeside(r.dir.Get(), r.Creating() ? 0666 : kOwnerReadWrite, r.tempName, r.temp);
    if (err == 0) {
        err = SysAllocate(r.temp.Get(), r.initialSize);
    }
    static char piece[kPieceSize];
    for (std::uint64_t at = 0; err == 0 && at < r.written;) {
        const auto want =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(r.written - at, kPieceSize));
        std::uint32_t got = 0;
        err = SysReadAt(r.old.fd.Get(), piece, want, at, got);
        if (err == 0 && got != want) {
            err = kErrIo; // the old file shrank under its lock
        }
        if (err == 0) {
            err = SysWriteAll(r.temp.Get(), piece, want);
        }
        at += want;
    }
    r.sameSoFar = false;
    if (err != 0) {
        r.DiscardNewFile();
    }
    return StatusFromErrno(err, Io::Write);
}

// Whether the old file's next bytes are data.
int OldFileHolds(Replacement& r, const unsigned char* data, std::uint32_t count, bool& same) {
    same = r.written + count <= r.old.st.size;
    static char piece[kPieceSize];
    for (std::uint32_t at = 0; same && at < count;) {
        const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(count - at, kPieceSize));
        std::uint32_t got = 0;
        const int err = SysReadAt(r.old.fd.Get(), piece, want, r.written + at, got);
        if (err != 0) {
            return err;
        }
        same = got == want && std::memcmp(piece, data + at, want) == 0;
        at += want;
    }
    return 0;
}

// The extended attributes of the file that a copy carries over, by name.
int CopiedAttributes(int fd, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    std::string names;
    int err = SysListExtendedAttributes(fd, names);
    for (std::size_t at = 0; err == 0 && at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        if (SysCopiesAttribute(name)) {
            out.emplace_back(name, std::string());
            err = SysGetExtendedAttribute(fd, name, out.back().second);
        }
    }
    std::sort(out.begin(), out.end());
    return err;
}

// Whether the file to has the protection of from: the same owner, group and permission
// bits, the same access ACL, and the same extended attributes that a copy carries over, no
// more and no fewer (none that the directory gave the new file).
int ProtectionMatches(int from, int to, bool& same) {
    FileState a;
    FileState b;
    int err = SysStat(from, a);
    if (err == 0) {
        err = SysStat(to, b);
    }
    same = err == 0 && a.owner == b.owner && a.group == b.group && a.permissions == b.permissions;
    if (err == 0 && same) {
        err = SysSameAcl(from, to, same);
    }
    std::vector<std::pair<std::string, std::string>> wanted;
    std::vector<std::pair<std::string, std::string>> present;
    if (err == 0 && same) {
        err = CopiedAttributes(from, wanted);
    }
    if (err == 0 && same) {
        err = CopiedAttributes(to, present);
        same = present == wanted;
    }
    return err;
}

// Gives the new file the old one's protection: owner and group (first: a change of owner
// clears the set-user and set-group bits, and file capabilities), the extended attributes, the
// ACL, then the permission bits, and checks afterwards that it has them all. The libraries
// copy, as the system's configuration says which names a copy carries over. Only what differs
// is changed, so a file system without owners, modes or ACLs (FAT) is not asked; what it cannot
// keep fails the replace, which then never widens anyone's access. A created file is readable
// and writable by its owner, whatever the umask.
int KeepProtection(const Replacement& r) {
    const int fd = r.temp.Get();
    const bool creating = r.Creating();
    const int old = creating ? -1 : r.old.fd.Get();
    FileState st;
    int err = SysStat(fd, st);
    const unsigned wanted = creating ? st.permissions | kOwnerReadWrite : r.old.st.permissions;
    if (err == 0 && !creating && (st.owner != r.old.st.owner || st.group != r.old.st.group)) {
        err = SysChangeOwner(fd, r.old.st.owner, r.old.st.group);
    }
    if (err == 0 && !creating) {
        err = SysCopyExtendedAttributes(old, fd);
    }
    bool same = true;
    if (err == 0 && !creating) {
        err = SysSameAcl(old, fd, same);
    }
    if (err == 0 && !same) {
        err = SysCopyAcl(old, fd);
    }
    if (err == 0) {
        err = SysStat(fd, st);
    }
    if (err == 0 && st.permissions != wanted) {
        err = SysChangeMode(fd, wanted);
        if (err == 0 || creating) {
            err = SysStat(fd, st); // a file system without modes: the check below decides
        }
    }
    // Changed, but not kept (the group of a set-group file, say): refused. A new file needs
    // only to be usable by its owner.
    if (creating) {
        const bool usable = (st.permissions & kOwnerReadWrite) == kOwnerReadWrite;
        return err != 0 ? err : (usable ? 0 : kErrNoPermission);
    }
    if (err == 0) {
        err = ProtectionMatches(old, fd, same);
    }
    return err != 0 ? err : (same ? 0 : kErrNoPermission);
}

// The file at the name is still the one the replace holds, unchanged: nobody who ignores the
// lock has written it or put another in its place.
bool TargetInPlace(const Replacement& r) {
    FileState held;
    FileState atName;
    return SysStat(r.old.fd.Get(), held) == 0 && SameFileUnchanged(r.old.st, held) &&
           SysStatAt(r.dir.Get(), r.name.c_str(), atName) == 0 && SameFile(held, atName);
}

// TargetInPlace, and with content the file also still holds the bytes that this process read,
// which times of a second or two cannot tell. A write to bytes that the re-read has already
// hashed shows only in the size and times, so they are looked at once more after it: what is
// left unseen is the moment between that last look and the rename, whatever the file's size.
bool TargetUnchanged(const Replacement& r, bool withContent) {
    if (!TargetInPlace(r)) {
        return false;
    }
    if (!withContent || !r.expected.known) {
        return true;
    }
    ContentHash hash;
    static char piece[kPieceSize];
    std::uint64_t at = 0;
    for (;;) {
        std::uint32_t got = 0;
        if (SysReadAt(r.old.fd.Get(), piece, kPieceSize, at, got) != 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        hash.Add(piece, got);
        at += got;
    }
    return at == r.old.st.size && hash.Digest() == r.expected.hash && TargetInPlace(r);
}

std::uint32_t BeginReplacing(Replacement& r) {
    // Content of the old file's size may turn out to be the old content: wait and see.
    r.sameSoFar = !r.Creating() && r.old.st.size == r.initialSize;
    return r.sameSoFar ? NO_ERROR : StartNewFile(r);
}

std::uint32_t WriteReplacement(Replacement& r, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (r.error == NO_ERROR && r.sameSoFar) {
        bool same = false;
        const int err = OldFileHolds(r, bytes, count, same);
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
        r.error = StatusFromErrno(SysWriteAll(r.temp.Get(), bytes, count), Io::Write);
        r.written += count;
    }
    return r.error;
}

std::uint32_t CommitReplace(Replacement& r) {
    std::uint32_t rc = r.error;
    if (rc == NO_ERROR && r.sameSoFar && r.written < r.old.st.size) {
        rc = StartNewFile(r); // shorter than the old file after all
    }
    const bool unchanged = rc == NO_ERROR && r.sameSoFar;
    const bool creating = r.Creating();
    int err = 0;
    if (rc == NO_ERROR && !unchanged) {
        // The file is what was written, not the length reserved for it.
        if (r.written < r.initialSize) {
            err = SysTruncate(r.temp.Get(), r.written);
        }
        if (err == 0) {
            err = KeepProtection(r);
        }
        if (err == 0) {
            err = SysSync(r.temp.Get());
        }
        rc = StatusFromErrno(err, Io::Write);
    }
    // As late as can be before the rename: nothing that was read has changed since.
    if (rc == NO_ERROR && !creating && !TargetUnchanged(r, !unchanged)) {
        rc = Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
    }
    if (rc == NO_ERROR && !unchanged) {
        const int dir = r.dir.Get();
        err = creating ? SysRenameNoReplaceAt(dir, r.tempName.c_str(), r.name.c_str())
                       : SysRenameAt(dir, r.tempName.c_str(), r.name.c_str());
        if (err == kErrExists) {
            // Created by another meanwhile: theirs stays.
            rc = Refuse(r, Refusal::CreatedMeanwhile, ERROR_SHARING_VIOLATION);
        } else if (err != 0) {
            rc = StatusFromErrno(err, Io::Write);
        } else {
            static_cast<void>(r.temp.Close()); // renamed and flushed: it is the file now
            // The new content is in place, whole; a failed flush of the directory cannot be
            // undone without a second name for the old file, which FAT does not have.
            static_cast<void>(SysSync(dir));
        }
    }
    if (rc == NO_ERROR) {
        ForgetFile(r.key); // the load that the replace followed is used up
    }
    r.DiscardNewFile();
    static_cast<void>(r.old.fd.Close()); // only read
    return rc;
}

} // namespace

std::uint32_t TakeLock(int fd, Wait wait) {
    return StatusFromErrno(WaitForLock(fd, wait), Io::Other);
}

unsigned LockWaitsBegun() {
    return waitsBegun;
}

void ResetLockBudget() {
    budgetLeft = kLockBudgetMilliseconds;
}

const Methods kRunMethods = {
    .open = OpenLocked,
    .lock = LockDirectory,
    .read = ReadFile,
    .cleanup = RemoveLeftovers,
    .begin = BeginReplacing,
    .write = WriteReplacement,
    .commit = CommitReplace,
    .check = CheckReplaceable,
    .resolve = ResolveInDirectory,
    .openToRead = OpenDirectoryFileToRead,
    .readAt = ReadDirectoryFileAt,
    .image = &kImageRunMethods,
};

} // namespace sim
