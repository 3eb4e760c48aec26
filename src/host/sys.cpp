// The system calls of the simulated host, each wrapped once.
#include "host/host.h"
#include "host/sim.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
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
        fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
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

int SysReadAll(int fd, void* buffer, std::uint32_t count, std::uint32_t& done) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    done = 0;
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
    }
    return 0;
}

int SysWriteAll(int fd, const void* buffer, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // Where the bytes begin, so that a short write can be checked to have written what it
    // reports; a file without a position (a pipe) is not checked.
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
        if (done < count && start >= 0 && ::lseek(fd, 0, SEEK_CUR) != start + off_t{done}) {
            return EIO; // bytes reported but not in the file would leave a hole
        }
    }
    return 0;
}

int SysAllocate(int fd, std::uint32_t size) {
    if (size == 0) {
        return 0;
    }
    int rc;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    return rc;
}

int SysSync(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int SysRenameAt(int dirFd, const char* from, const char* to) {
    return ::renameat(dirFd, from, dirFd, to) == 0 ? 0 : errno;
}

int SysLinkAt(int dirFd, const char* from, const char* to) {
    return ::linkat(dirFd, from, dirFd, to, 0) == 0 ? 0 : errno;
}

int SysUnlinkAt(int dirFd, const char* name) {
    return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
}

int SysLock(int fd, bool wait) {
    int rc;
    do {
        rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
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

std::uint32_t ReadWholeFile(int fd, std::string& out) {
    struct stat st {};
    int err = SysStat(fd, st);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
        return ERROR_ACCESS_DENIED;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::uint32_t done = 0;
    err = SysReadAll(fd, out.data(), static_cast<std::uint32_t>(out.size()), done);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    out.resize(done);
    return NO_ERROR;
}

} // namespace sim
