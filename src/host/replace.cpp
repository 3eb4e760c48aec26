// Share-mode locks and the all-or-nothing replace of a file.
#include "host/host.h"
#include "host/sim.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

// How often a lock is retried on a file that keeps being replaced under it.
constexpr int kLockAttempts = 100;
constexpr int kNameAttempts = 100;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

unsigned CreationMode() {
    static const unsigned mode = [] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666u & ~static_cast<unsigned>(mask);
    }();
    return mode;
}

// Creates a new, empty file beside the target under a name of our own; prefix tells the
// temporary files apart from the links that keep an old file while it is replaced.
int CreateBeside(int dirFd, const char* prefix, std::string& name, Fd& out) {
    int err = EEXIST;
    for (int n = 0; n < kNameAttempts && err == EEXIST; ++n) {
        name = std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
        err = SysOpenAt(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, out);
    }
    return err;
}

int LinkBeside(int dirFd, const std::string& target, std::string& name) {
    int err = EEXIST;
    for (int n = 0; n < kNameAttempts && err == EEXIST; ++n) {
        name = ".xjold-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        err = SysLinkAt(dirFd, target.c_str(), name.c_str());
    }
    return err;
}

} // namespace

std::uint32_t OpenLocked(HostPath& path, bool wait, Fd& out) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (!path.exists) {
            return ERROR_FILE_NOT_FOUND;
        }
        Fd fd;
        int err =
            SysOpenAt(path.dir.Get(), path.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, fd);
        if (err == ENOENT) {
            path.exists = false;
            continue;
        }
        if (err != 0) {
            return StatusFromErrno(err, Io::Other);
        }
        struct stat st {};
        err = SysStat(fd.Get(), st);
        if (err != 0) {
            return StatusFromErrno(err, Io::Other);
        }
        // The host's read-only attribute is the owner-write bit; root is bound by it too.
        if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        err = SysLock(fd.Get(), wait);
        if (err != 0) {
            return StatusFromErrno(err, Io::Other);
        }
        struct stat now {};
        err = SysStatAt(path.dir.Get(), path.name.c_str(), now);
        if (err == 0 && SameFile(now, st)) {
            path.st = st;
            out = std::move(fd);
            return NO_ERROR;
        }
        // Replaced or removed while we waited: whoever reads must read the current file.
        if (err != 0 && err != ENOENT) {
            return StatusFromErrno(err, Io::Other);
        }
        path.exists = err == 0;
        path.st = now;
    }
    return ERROR_SHARING_VIOLATION;
}

std::uint32_t BeginReplace(HostPath& path, Fd locked, bool wait, std::uint32_t initialSize,
                           Replacement& out) {
    std::uint32_t rc = NO_ERROR;
    if (!locked.Valid() && path.exists) {
        rc = OpenLocked(path, wait, locked);
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = NO_ERROR; // gone meanwhile: this becomes a create
        }
    }
    if (rc == NO_ERROR && locked.Valid()) {
        int err = SysStat(locked.Get(), out.old);
        rc = StatusFromErrno(err, Io::Other);
    }
    if (rc == NO_ERROR) {
        int err = CreateBeside(path.dir.Get(), ".xjnew-", out.tempName, out.temp);
        rc = StatusFromErrno(err, Io::Write);
    }
    if (rc == NO_ERROR) {
        int err = SysAllocate(out.temp.Get(), initialSize);
        if (err != 0) {
            rc = StatusFromErrno(err, Io::Write);
            out.temp.Close();
            SysUnlinkAt(path.dir.Get(), out.tempName.c_str());
        }
    }
    if (rc == NO_ERROR) {
        out.dir = std::move(path.dir);
        out.name = path.name;
        out.locked = std::move(locked);
    }
    return rc;
}

std::uint32_t WriteReplacement(Replacement& r, const void* data, std::uint32_t count) {
    if (r.error == NO_ERROR) {
        int err = SysWriteAll(r.temp.Get(), data, count);
        r.error = StatusFromErrno(err, Io::Write);
    }
    return r.error;
}

std::uint32_t CommitReplace(Replacement& r) {
    const int dir = r.dir.Get();
    const bool replacing = r.locked.Valid();
    std::uint32_t rc = r.error;
    int err = 0;
    if (rc == NO_ERROR) {
        err = SysChangeMode(r.temp.Get(), replacing ? (r.old.st_mode & 07777) : CreationMode());
        if (err == 0 && replacing) {
            // Only a privileged process may give a file away; others keep their own.
            int ownerErr = SysChangeOwner(r.temp.Get(), r.old.st_uid, r.old.st_gid);
            err = (ownerErr == EPERM) ? 0 : ownerErr;
        }
    }
    if (rc == NO_ERROR && err == 0) {
        err = SysSync(r.temp.Get());
    }
    if (rc == NO_ERROR && err == 0) {
        err = r.temp.Close();
    }
    // A second name keeps the old file until the new one is durable in its place, so that a
    // failure to make the rename durable can still put the old one back.
    std::string keepName;
    if (rc == NO_ERROR && err == 0 && replacing) {
        err = LinkBeside(dir, r.name, keepName);
        if (err != 0) {
            keepName.clear();
        }
    }
    bool renamed = false;
    if (rc == NO_ERROR && err == 0) {
        err = SysRenameAt(dir, r.tempName.c_str(), r.name.c_str());
        renamed = err == 0;
    }
    if (rc == NO_ERROR && err == 0) {
        err = SysSync(dir);
        if (err != 0) {
            int undo = keepName.empty() ? SysUnlinkAt(dir, r.name.c_str())
                                        : SysRenameAt(dir, keepName.c_str(), r.name.c_str());
            if (undo == 0) {
                keepName.clear();
                SysSync(dir);
            } else {
                err = 0; // the new file stays in place, whole: report what the disk holds
            }
        }
    }
    if (rc == NO_ERROR) {
        rc = StatusFromErrno(err, Io::Write);
    }
    r.temp.Close();
    if (!renamed) {
        SysUnlinkAt(dir, r.tempName.c_str());
    }
    if (!keepName.empty()) {
        SysUnlinkAt(dir, keepName.c_str());
    }
    r.locked.Close();
    return rc;
}

} // namespace sim
