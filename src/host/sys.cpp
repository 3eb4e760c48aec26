// SPDX-License-Identifier: MIT
// The system calls of the simulated host, each wrapped once.
#include "host/host.h"
#include "host/sim.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.Release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Fd::Close() {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close fails, so it is never retried.
    int rc = ::close(Release());
    return rc == 0 ? 0 : errno;
}

std::uint32_t StatusFromErrno(int err, Io io) {
    switch (err) {
    case 0:
        return NO_ERROR;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EIO:
        return io == Io::Read ? ERROR_READ_FAULT
                              : (io == Io::Write ? ERROR_WRITE_FAULT : ERROR_GEN_FAILURE);
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

int SysOpenAt(int dirFd, const char* name, int flags, unsigned mode, Fd& out) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    out = Fd(fd);
    return 0;
}

int SysStatAt(int dirFd, const char* name, struct stat& out) {
    return ::fstatat(dirFd, name, &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int SysStat(int fd, struct stat& out) {
    return ::fstat(fd, &out) == 0 ? 0 : errno;
}

namespace {

// A short transfer must have moved the file position by what it reports: one that did not
// (a fault of the layer below) would leave a hole or stale bytes behind.
bool PositionIs(int fd, off_t start, std::uint32_t done) {
    return start < 0 || ::lseek(fd, 0, SEEK_CUR) == start + off_t{done};
}

} // namespace

int SysReadAll(int fd, void* buffer, std::uint32_t count, std::uint32_t& done) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    done = 0;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0 && errno != ESPIPE) {
        return errno;
    }
    while (done < count) {
        ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint32_t>(n);
        if (done < count && !PositionIs(fd, start, done)) {
            return EIO;
        }
    }
    return 0;
}

int SysReadAt(int fd, void* buffer, std::uint32_t count, std::uint64_t offset,
              std::uint32_t& done) {
    done = 0;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return errno;
    }
    return SysReadAll(fd, buffer, count, done);
}

int SysWriteAll(int fd, const void* buffer, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0 && errno != ESPIPE) {
        return errno;
    }
    std::uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO; // a write that makes no progress would loop forever
        }
        done += static_cast<std::uint32_t>(n);
        if (done < count && !PositionIs(fd, start, done)) {
            return EIO;
        }
    }
    return 0;
}

int SysRewind(int fd) {
    return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

int SysAllocate(int fd, std::uint32_t size) {
    if (size == 0) {
        return 0;
    }
    // fallocate(2) itself: glibc's posix_fallocate falls back to writing NULs where the file
    // system has no allocation of its own, which costs a second write of the whole file.
    int rc;
    do {
        rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        return 0;
    }
    return rc == 0 ? 0 : errno;
}

int SysSync(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int SysRenameAt(int dirFd, const char* from, const char* to) {
    return ::renameat(dirFd, from, dirFd, to) == 0 ? 0 : errno;
}

int SysRenameNoReplaceAt(int dirFd, const char* from, const char* to) {
    if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a link never replaces either.
    if (::linkat(dirFd, from, dirFd, to, 0) != 0) {
        return errno;
    }
    ::unlinkat(dirFd, from, 0);
    return 0;
}

int SysUnlinkAt(int dirFd, const char* name) {
    return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
}

namespace {

long MillisecondsNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int SysLock(int fd, Wait wait) {
    // Polled rather than blocking: a blocking flock(2) waits for as long as the holder likes.
    const long deadline = MillisecondsNow() + kLockWaitMilliseconds;
    long pause = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        if (errno == EWOULDBLOCK && (wait == Wait::None || MillisecondsNow() >= deadline)) {
            return EWOULDBLOCK;
        }
        timespec nap{0, pause * 1000000};
        ::nanosleep(&nap, nullptr);
        pause = pause < 8 ? pause * 2 : pause;
    }
}

int SysChangeMode(int fd, unsigned mode) {
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int SysChangeOwner(int fd, unsigned uid, unsigned gid) {
    return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

int SysListDir(int dirFd, std::string& names) {
    names.clear();
    int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int err = errno;
        ::close(copy);
        return err;
    }
    ::rewinddir(dir); // the copy shares its offset with dirFd
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        names.append(name);
        names.push_back('\0');
    }
    ::closedir(dir);
    return err;
}

int SysCanCreateIn(int dirFd) {
    return ::faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

unsigned SysProcessId() {
    return static_cast<unsigned>(::getpid());
}

bool SysProcessAlive(unsigned pid) {
    if (pid == 0 || pid > 0x3FFFFFFF) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

unsigned SysCreationMode() {
    // The umask can only be read by setting it; a run has one thread.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A file created with the normal attribute is writable by its owner whatever the umask.
    return (0666u & ~static_cast<unsigned>(mask)) | S_IWUSR;
}

void SysStartHost() {
    // Started with 0, 1 or 2 closed, the first files opened would take those numbers, and
    // anything that writes to standard error would write into them.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
            if (null >= 0 && null != fd) {
                ::close(null); // a lower number was free after all: leave it as it is
            }
        }
    }
    // A file size limit then fails the write instead of ending the run mid-replace.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFileUnchanged(const struct stat& a, const struct stat& b) {
    return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::uint32_t ReadWholeFile(int fd, std::string& out) {
    struct stat st {};
    int err = SysStat(fd, st);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    if (!S_ISREG(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (st.st_size > 0x7FFFFFFF) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::uint32_t done = 0;
    err = SysReadAt(fd, out.data(), static_cast<std::uint32_t>(out.size()), 0, done);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    // Shorter than its size: changed under the lock by someone who does not take it.
    return done == out.size() ? NO_ERROR : ERROR_READ_FAULT;
}

} // namespace sim
