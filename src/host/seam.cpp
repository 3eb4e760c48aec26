// SPDX-License-Identifier: MIT
// The simulated host's one door to Linux: each Linux call wrapped once. Only this file
// includes a Linux header, and it reaches Linux only through os::, which seam_calls.def
// declares.
#include "host/seam.h"
#include "host/host.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#if defined(XJHOST_ENGINE)
#include <libnbd.h>
#endif

namespace os {
#define SEAM_CALL(function, syscalls, errors) using ::function;
// libnbd's, found when it is loaded.
#if defined(XJHOST_ENGINE)
#define SEAM_ENGINE_CALL(function, syscalls, errors) decltype(&::function) function = nullptr;
#else
#define SEAM_ENGINE_CALL(function, syscalls, errors)
#endif
#include "host/seam_calls.def"
#undef SEAM_CALL
#undef SEAM_ENGINE_CALL
} // namespace os

namespace sim {

static_assert(kCurrentDirectory == AT_FDCWD);
const int kErrNoEntry = ENOENT;
const int kErrExists = EEXIST;
const int kErrWouldBlock = EWOULDBLOCK;
const int kErrIo = EIO;
const int kErrNoPermission = EPERM;
const int kErrBusy = EBUSY;
const int kErrLoop = ELOOP;
const int kErrBadDescriptor = EBADF;

namespace {

// Every open: close-on-exec, and a terminal never becomes the controlling one.
constexpr int kOpenAlways = O_CLOEXEC | O_NOCTTY;

int ErrnoOf(int rc) {
    return rc == 0 ? 0 : errno;
}

// Retries a call that a signal interrupted; returns its result, errno as it left it.
template <typename Call> auto Retrying(Call call) {
    auto rc = call();
    while (rc < 0 && errno == EINTR) {
        rc = call();
    }
    return rc;
}

int OpenAt(int dirFd, const char* name, int flags, unsigned mode, Fd& out) {
    const int fd = Retrying([&] { return os::openat(dirFd, name, flags | kOpenAlways, mode); });
    if (fd < 0) {
        return errno;
    }
    out = Fd(fd);
    return 0;
}

Time TimeOf(const statx_timestamp& t) {
    return {t.tv_sec, t.tv_nsec};
}

Time TimeOf(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

FileType TypeOf(unsigned mode) {
    if (S_ISREG(mode)) {
        return FileType::Regular;
    }
    if (S_ISDIR(mode)) {
        return FileType::Directory;
    }
    return S_ISLNK(mode) ? FileType::Link : FileType::Other;
}

// statx(2), for the mount id; fstatat(2) where the kernel or an emulator has no statx.
int StatOf(int dirFd, const char* name, int flags, FileState& out) {
    struct statx sx {};
    constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_MNT_ID;
    if (os::statx(dirFd, name, flags | AT_STATX_SYNC_AS_STAT, kWanted, &sx) == 0) {
        out = FileState{};
        out.type = TypeOf(sx.stx_mode);
        out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        out.deviceMajor = sx.stx_dev_major;
        out.deviceMinor = sx.stx_dev_minor;
        out.inode = sx.stx_ino;
        out.size = sx.stx_size;
        out.blocks = sx.stx_blocks;
        out.permissions = sx.stx_mode & 07777u;
        out.owner = sx.stx_uid;
        out.group = sx.stx_gid;
        out.accessed = TimeOf(sx.stx_atime);
        out.modified = TimeOf(sx.stx_mtime);
        out.changed = TimeOf(sx.stx_ctime);
        out.mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
        return 0;
    }
    if (errno != ENOSYS) {
        return errno;
    }
    struct stat st {};
    if (os::fstatat(dirFd, name, &st, flags) != 0) {
        return errno;
    }
    out = FileState{};
    out.type = TypeOf(st.st_mode);
    out.device = st.st_dev;
    out.deviceMajor = major(st.st_dev);
    out.deviceMinor = minor(st.st_dev);
    out.inode = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.blocks = static_cast<std::uint64_t>(st.st_blocks);
    out.permissions = st.st_mode & 07777u;
    out.owner = st.st_uid;
    out.group = st.st_gid;
    out.accessed = TimeOf(st.st_atim);
    out.modified = TimeOf(st.st_mtim);
    out.changed = TimeOf(st.st_ctim);
    return 0;
}

SeamHook seamHook = nullptr;

int Hooked(SeamPoint point, int fd, std::uint64_t offset, std::uint64_t count) {
    return seamHook != nullptr ? seamHook(point, fd, offset, count) : 0;
}

// A short transfer must have moved the file position by what it reports: one that did not
// (a fault of the layer below) would leave a hole or stale bytes behind.
bool PositionIs(int fd, off_t start, std::uint32_t done) {
    return start < 0 || os::lseek(fd, 0, SEEK_CUR) == start + off_t{done};
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            static_cast<void>(os::close(fd_)); // nothing was written through it that counts
        }
        fd_ = other.Release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        static_cast<void>(os::close(fd_)); // the callers that must know use Close()
    }
}

int Fd::Close() {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close fails, so it is never retried.
    return ErrnoOf(os::close(Release()));
}

namespace {
std::uint32_t shortage = NO_ERROR;
} // namespace

std::uint32_t ShortageMet() {
    return shortage;
}

void NoteShortage(std::uint32_t status) {
    if (shortage == NO_ERROR) {
        shortage = status;
    }
}

bool AllocationFailed() {
    return errno == ENOMEM;
}

void ForgetFailedAllocation() {
    errno = 0;
}

std::uint32_t StatusFromErrno(int err, Io io) {
    if (err == ENOMEM || err == EMFILE || err == ENFILE) {
        NoteShortage(err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES);
    }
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

bool SameFile(const FileState& a, const FileState& b) {
    return a.device == b.device && a.inode == b.inode;
}

bool SameFileUnchanged(const FileState& a, const FileState& b) {
    return SameFile(a, b) && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

int SysOpenForReading(int dirFd, const char* name, Fd& out) {
    return OpenAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, out);
}

int SysOpenForLocking(int dirFd, const char* name, Fd& out) {
    return OpenAt(dirFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, out);
}

int SysOpenDirectory(int dirFd, const char* name, bool followLink, Fd& out) {
    return OpenAt(dirFd, name, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW), 0, out);
}

int SysCreateNew(int dirFd, const char* name, unsigned mode, Fd& out) {
    return OpenAt(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, out);
}

int SysStatAt(int dirFd, const char* name, FileState& out) {
    return StatOf(dirFd, name, AT_SYMLINK_NOFOLLOW, out);
}

int SysStatFollowing(int dirFd, const char* name, FileState& out) {
    return StatOf(dirFd, name, 0, out);
}

int SysOpenImage(int dirFd, const char* name, bool write, Fd& out) {
    return OpenAt(dirFd, name, write ? O_RDWR : (O_RDONLY | O_NONBLOCK), 0, out);
}

int SysStat(int fd, FileState& out) {
    return StatOf(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, out);
}

int SysRead(int fd, void* buffer, std::uint32_t count, std::uint32_t& done) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    done = 0;
    const off_t start = os::lseek(fd, 0, SEEK_CUR);
    if (start < 0 && errno != ESPIPE) {
        return errno;
    }
    while (done < count) {
        const ssize_t n = Retrying([&] { return os::read(fd, bytes + done, count - done); });
        if (n < 0) {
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
    auto* bytes = static_cast<unsigned char*>(buffer);
    done = 0;
    if (const int err = Hooked(SeamPoint::ReadAt, fd, offset, count)) {
        return err;
    }
    while (done < count) {
        const ssize_t n = Retrying([&] {
            return os::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        });
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return 0;
}

int SysReadWholeAt(int fd, void* buffer, std::uint32_t count, std::uint64_t offset) {
    if (const int err = Hooked(SeamPoint::ReadAt, fd, offset, count)) {
        return err;
    }
    const ssize_t n =
        Retrying([&] { return os::pread(fd, buffer, count, static_cast<off_t>(offset)); });
    if (n < 0) {
        return errno;
    }
    return static_cast<std::uint32_t>(n) == count ? 0 : EIO;
}

int SysWriteAll(int fd, const void* buffer, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const off_t start = os::lseek(fd, 0, SEEK_CUR);
    if (start < 0 && errno != ESPIPE) {
        return errno;
    }
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = Retrying([&] { return os::write(fd, bytes + done, count - done); });
        if (n < 0) {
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

int SysWriteAt(int fd, const void* buffer, std::uint32_t count, std::uint64_t offset) {
    if (const int err = Hooked(SeamPoint::WriteAt, fd, offset, count)) {
        return err;
    }
    const ssize_t n =
        Retrying([&] { return os::pwrite(fd, buffer, count, static_cast<off_t>(offset)); });
    if (n < 0) {
        return errno;
    }
    return static_cast<std::uint32_t>(n) == count ? 0 : EIO;
}

int SysRewind(int fd) {
    return os::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

int SysAllocate(int fd, std::uint32_t size) {
    if (size == 0) {
        return 0;
    }
    // fallocate(2) itself: glibc's posix_fallocate falls back to writing NULs where the file
    // system has no allocation of its own, which costs a second write of the whole file.
    const int rc = Retrying([&] { return os::fallocate(fd, 0, 0, static_cast<off_t>(size)); });
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        return 0;
    }
    return ErrnoOf(rc);
}

int SysTruncate(int fd, std::uint64_t size) {
    return ErrnoOf(Retrying([&] { return os::ftruncate(fd, static_cast<off_t>(size)); }));
}

int SysSync(int fd) {
    if (const int err = Hooked(SeamPoint::Sync, fd, 0, 0)) {
        return err;
    }
    return ErrnoOf(os::fsync(fd));
}

int SysRenameAt(int dirFd, const char* from, const char* to) {
    return ErrnoOf(os::renameat(dirFd, from, dirFd, to));
}

int SysRenameNoReplaceAt(int dirFd, const char* from, const char* to) {
    if (os::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a link never replaces either.
    if (os::linkat(dirFd, from, dirFd, to, 0) != 0) {
        return errno;
    }
    // Both names are the new file now; the hidden one is swept up by a later run if this
    // fails.
    static_cast<void>(os::unlinkat(dirFd, from, 0));
    return 0;
}

int SysUnlinkAt(int dirFd, const char* name) {
    return ErrnoOf(os::unlinkat(dirFd, name, 0));
}

int SysTryLock(int fd) {
    if (const int err = Hooked(SeamPoint::TryLock, fd, 0, 0)) {
        return err;
    }
    return ErrnoOf(Retrying([&] { return os::flock(fd, LOCK_EX | LOCK_NB); }));
}

int SysUnlock(int fd) {
    return ErrnoOf(Retrying([&] { return os::flock(fd, LOCK_UN); }));
}

int SysLoopBacking(const char* devicePath, unsigned& major, unsigned& minor, std::uint64_t& inode) {
    major = 0;
    minor = 0;
    inode = 0;
    Fd device;
    int err = OpenAt(AT_FDCWD, devicePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, device);
    struct stat st {};
    if (err == 0 && os::fstatat(device.Get(), "", &st, AT_EMPTY_PATH) != 0) {
        err = errno;
    }
    if (err == 0 && !S_ISBLK(st.st_mode)) {
        err = ENOTBLK; // not the device the name promised: never asked
    }
    loop_info64 info{};
    if (err == 0 && os::ioctl(device.Get(), LOOP_GET_STATUS64, &info) != 0) {
        err = errno;
    }
    if (err != 0) {
        return err;
    }
    // The kernel's own encoding of a device number in 32 bits, not the C library's makedev.
    const std::uint64_t dev = info.lo_device;
    major = static_cast<unsigned>((dev >> 8) & 0xfff);
    minor = static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    inode = info.lo_inode;
    return 0;
}

int SysRangeLockHeld(int fd, std::uint64_t start, std::uint64_t length, bool& held, unsigned& pid) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(start);
    probe.l_len = static_cast<off_t>(length);
    held = false;
    pid = 0;
    if (os::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return errno;
    }
    held = probe.l_type != F_UNLCK;
    pid = probe.l_pid > 0 ? static_cast<unsigned>(probe.l_pid) : 0;
    return 0;
}

int SysChangeMode(int fd, unsigned permissions) {
    return ErrnoOf(os::fchmod(fd, permissions));
}

int SysChangeOwner(int fd, unsigned owner, unsigned group) {
    return ErrnoOf(os::fchown(fd, owner, group));
}

int SysListDir(int dirFd, std::string& names) {
    names.clear();
    // getdents64(2) itself, into a buffer of its own: the C library's directory streams take
    // a buffer from the heap at each opening.
    alignas(dirent64) static char entries[32 * 1024];
    if (os::lseek(dirFd, 0, SEEK_SET) < 0) {
        return errno;
    }
    for (;;) {
        const ssize_t n = os::getdents64(dirFd, entries, sizeof entries);
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") {
                names.append(name);
                names.push_back('\0');
            }
        }
    }
}

int SysMayWrite(int dirFd, const char* name) {
    const bool directory = name[0] == '\0';
    const int flags = AT_EACCESS | (directory ? 0 : AT_SYMLINK_NOFOLLOW);
    return ErrnoOf(
        os::faccessat(dirFd, directory ? "." : name, W_OK | (directory ? X_OK : 0), flags));
}

int SysMayWriteFollowing(int dirFd, const char* name) {
    return ErrnoOf(os::faccessat(dirFd, name, W_OK, AT_EACCESS));
}

int SysAttributes(int fd, FileAttributes& out) {
    out = FileAttributes{};
    int flags = 0;
    if (os::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        // No such attributes here (FAT, FUSE, tmpfs of old): none to honour.
        return (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) ? 0
                                                                                           : errno;
    }
    out.appendOnly = (flags & FS_APPEND_FL) != 0;
    out.immutable = (flags & FS_IMMUTABLE_FL) != 0;
    return 0;
}

namespace {

bool NoExtendedAttributesHere(int err) {
    return err == ENOTSUP || err == ENOSYS;
}

// Fills value by get(buffer, size), which returns the size or -1: asked for the size first,
// and again when the value grew meanwhile.
template <typename Get> int ReadSized(std::string& value, Get get) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = get(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    return ERANGE;
}

} // namespace

int SysListExtendedAttributes(int fd, std::string& names) {
    names.clear();
    const int err = ReadSized(
        names, [&](char* buffer, std::size_t size) { return os::flistxattr(fd, buffer, size); });
    if (NoExtendedAttributesHere(err)) {
        names.clear();
        return 0;
    }
    return err;
}

int SysGetExtendedAttribute(int fd, const char* name, std::string& value) {
    return ReadSized(value, [&](char* buffer, std::size_t size) {
        return os::fgetxattr(fd, name, buffer, size);
    });
}

bool SysCopiesAttribute(const char* name) {
    return os::attr_copy_check_permissions(name, nullptr) != 0;
}

namespace {

// The libraries' report of a failed copy, which they make with errno still the failure's:
// only the first errno is kept.
struct CopyErrors {
    error_context context{Note, nullptr, nullptr};
    int first = 0;

    static void Note(error_context* context, const char* /*format*/, ...) {
        auto* errors = reinterpret_cast<CopyErrors*>(context);
        if (errors->first == 0) {
            errors->first = errno != 0 ? errno : EIO;
        }
    }
};
static_assert(offsetof(CopyErrors, context) == 0);

int CopiesAttribute(const char* name, error_context* /*context*/) {
    return SysCopiesAttribute(name) ? 1 : 0;
}

// A file's access ACL, or one made of its permission bits where it has none; nullptr and
// ENOTSUP where the file system keeps no ACLs.
struct Acl {
    acl_t acl = nullptr;
    int err = 0;
    explicit Acl(int fd) : acl(os::acl_get_fd(fd)), err(acl != nullptr ? 0 : errno) {}
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() {
        if (acl != nullptr) {
            static_cast<void>(os::acl_free(acl));
        }
    }
};

} // namespace

int SysCopyExtendedAttributes(int from, int to) {
    CopyErrors errors;
    errno = 0;
    if (os::attr_copy_fd(nullptr, from, nullptr, to, CopiesAttribute, &errors.context) != 0) {
        return errors.first != 0 ? errors.first : (errno != 0 ? errno : EIO);
    }
    return 0;
}

int SysCopyAcl(int from, int to) {
    CopyErrors errors;
    errno = 0;
    if (os::perm_copy_fd(nullptr, from, nullptr, to, &errors.context) != 0) {
        return errors.first != 0 ? errors.first : (errno != 0 ? errno : EIO);
    }
    return 0;
}

int SysSameAcl(int a, int b, bool& same) {
    same = false;
    const Acl first(a);
    const Acl second(b);
    if (NoExtendedAttributesHere(first.err) && NoExtendedAttributesHere(second.err)) {
        same = true;
        return 0;
    }
    if (first.err != 0 || second.err != 0) {
        return first.err != 0 ? first.err : second.err;
    }
    const int rc = os::acl_cmp(first.acl, second.acl);
    if (rc < 0) {
        return errno;
    }
    same = rc == 0;
    return 0;
}

int SysCreateScratchFile(Fd& out) {
    const int fd = os::memfd_create("xjmaint-scratch", MFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    out = Fd(fd);
    return 0;
}

std::uint64_t SysMillisecondsNow() {
    timespec now{};
    static_cast<void>(os::clock_gettime(CLOCK_MONOTONIC, &now)); // cannot fail for this clock
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::int64_t SysSecondsNow() {
    timespec now{};
    static_cast<void>(os::clock_gettime(CLOCK_REALTIME, &now)); // cannot fail for this clock
    return static_cast<std::int64_t>(now.tv_sec);
}

void SysSleepMilliseconds(unsigned milliseconds) {
    timespec nap{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal may end the nap early: the caller looks at the clock, not at the nap.
    static_cast<void>(os::nanosleep(&nap, nullptr));
}

unsigned SysProcessId() {
    return static_cast<unsigned>(os::getpid());
}

bool Identity::InGroup(unsigned g) const {
    if (g == group) {
        return true;
    }
    const std::string number = std::to_string(g) + " ";
    for (std::size_t at = 0; at < groups.size();) {
        const std::size_t end = groups.find(' ', at);
        if (groups.compare(at, end + 1 - at, number) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

int SysIdentity(Identity& out) {
    out = Identity{};
    out.user = os::geteuid();
    out.group = os::getegid();
    const int count = os::getgroups(0, nullptr);
    if (count < 0) {
        return errno;
    }
    std::vector<gid_t> list(static_cast<std::size_t>(count));
    const int got = os::getgroups(count, list.data());
    if (got < 0) {
        return errno;
    }
    for (int i = 0; i < got; ++i) {
        out.groups += std::to_string(list[static_cast<std::size_t>(i)]) + " ";
    }
    return 0;
}

void SysStartHost() {
    // Started with 0, 1 or 2 closed, the first files opened would take those numbers, and
    // anything that writes to standard error would write into them.
    for (int fd = 0; fd <= 2; ++fd) {
        if (os::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = os::openat(AT_FDCWD, "/dev/null", O_RDWR | O_NOCTTY);
            if (null >= 0 && null != fd) {
                // A lower number was free after all: leave it as it is.
                static_cast<void>(os::close(null));
            }
        }
    }
    // A file size limit then fails the write instead of ending the run mid-replace.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    static_cast<void>(os::sigemptyset(&ignore.sa_mask)); // a valid set cannot fail
    static_cast<void>(os::sigaction(SIGXFSZ, &ignore, nullptr));
}

int SysChangeDirectory(const char* path) {
    return ErrnoOf(os::chdir(path));
}

int SysCurrentDirectory(std::string& out) {
    std::string buffer(4096, '\0');
    if (os::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return errno;
    }
    out.assign(buffer.c_str());
    return 0;
}

int SysPathOf(int fd, std::string& out) {
    return SysReadLinkAt(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), out);
}

bool SysIsOpen(int fd) {
    return os::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

bool SysIsTerminal(int fd) {
    return os::isatty(fd) == 1;
}

const char* SysEnvironment(const char* name) {
    return os::getenv(name);
}

bool SysTakeTerminalLocale() {
    if (os::setlocale(LC_CTYPE, "") != nullptr &&
        std::strcmp(os::nl_langinfo(CODESET), "UTF-8") == 0) {
        return true;
    }
    static_cast<void>(os::setlocale(LC_CTYPE, "C")); // the C locale is always there
    return false;
}

int SysReadLinkAt(int dirFd, const char* name, std::string& out) {
    std::string buffer(4096, '\0');
    const ssize_t n = os::readlinkat(dirFd, name, buffer.data(), buffer.size());
    if (n < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return ENAMETOOLONG;
    }
    out.assign(buffer.data(), static_cast<std::size_t>(n));
    return 0;
}

namespace {

// A file of /proc, whole.
int ReadProcFile(const char* path, std::string& out) {
    out.clear();
    Fd file;
    int err = OpenAt(AT_FDCWD, path, O_RDONLY, 0, file);
    std::string chunk(16 * 1024, '\0');
    while (err == 0) {
        std::uint32_t done = 0;
        err = SysRead(file.Get(), chunk.data(), static_cast<std::uint32_t>(chunk.size()), done);
        out.append(chunk.data(), done);
        if (done < chunk.size()) {
            break;
        }
    }
    return err;
}

} // namespace

int SysReadLockTable(std::string& out) {
    return ReadProcFile("/proc/locks", out);
}

int SysReadMountTable(std::string& out) {
    return ReadProcFile("/proc/self/mountinfo", out);
}

int SysMountIdOf(int fd, std::uint64_t& out) {
    std::string info;
    const int err = ReadProcFile(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), info);
    if (err != 0) {
        return err;
    }
    const std::size_t at = info.find("\nmnt_id:");
    if (at == std::string::npos) {
        return ENOENT;
    }
    char* end = nullptr;
    out = std::strtoull(info.c_str() + at + 8, &end, 10);
    return end != info.c_str() + at + 8 ? 0 : ENOENT;
}

int SysInFirstPidNamespace(bool& out) {
    // The first PID namespace has always had this number (PROC_PID_INIT_INO). The link is read
    // through /proc: one mounted for a namespace below this process's has no "self" at all.
    char link[64];
    const ssize_t n = os::readlinkat(AT_FDCWD, "/proc/self/ns/pid", link, sizeof link - 1);
    if (n < 0) {
        return errno;
    }
    out = std::string_view(link, static_cast<std::size_t>(n)) == "pid:[4026531836]";
    return 0;
}

std::string SysErrorText(int err) {
    char buffer[256];
    return os::strerror_r(err, buffer, sizeof buffer);
}

void SetSeamHook(SeamHook hook) {
    seamHook = hook;
}

Engine::Engine(Engine&& other) noexcept {
    *this = std::move(other);
}

Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        static_cast<void>(SysStopEngine(*this)); // the callers that must know stop it first
        handle_ = other.handle_;
        child_ = other.child_;
        served_ = other.served_;
        largest_ = other.largest_;
        other.handle_ = nullptr;
        other.child_ = -1;
    }
    return *this;
}

Engine::~Engine() {
    static_cast<void>(SysStopEngine(*this));
}

#if defined(XJHOST_ENGINE)

namespace {

// How long the engine may take to start, to answer a request, and to end once disconnected.
constexpr std::uint64_t kEngineStartMilliseconds = 20000;
constexpr std::uint64_t kEngineRequestMilliseconds = 20000;
constexpr std::uint64_t kEngineEndMilliseconds = 5000;
// What is read of what the engine said.
constexpr std::size_t kEngineSaidMax = 4096;
// Requests are waited for, not called back.
constexpr nbd_completion_callback kNoCompletion{};

// libnbd, loaded once; false when it cannot be, or lacks a function.
bool EngineLibraryLoaded() {
    static int loaded = -1;
    if (loaded < 0) {
        void* library = os::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
        loaded = library != nullptr ? 1 : 0;
#define SEAM_CALL(function, syscalls, errors)
#define SEAM_ENGINE_CALL(function, syscalls, errors)                                               \
    if (library != nullptr && (os::function = reinterpret_cast<decltype(os::function)>(            \
                                   os::dlsym(library, #function))) == nullptr) {                   \
        loaded = 0;                                                                                \
    }
#include "host/seam_calls.def"
#undef SEAM_CALL
#undef SEAM_ENGINE_CALL
    }
    return loaded == 1;
}

int EngineErrno() {
    const int err = os::nbd_get_errno();
    return err != 0 ? err : EIO;
}

// Runs the connection until done() holds: 0, ETIMEDOUT past the deadline, or the error that
// ended the connection.
template <typename Done> int Await(nbd_handle* handle, Done done, std::uint64_t milliseconds) {
    const std::uint64_t deadline = SysMillisecondsNow() + milliseconds;
    while (!done()) {
        if (os::nbd_aio_is_dead(handle) == 1 || os::nbd_aio_is_closed(handle) == 1) {
            return EngineErrno();
        }
        const std::uint64_t now = SysMillisecondsNow();
        if (now >= deadline) {
            return ETIMEDOUT;
        }
        if (os::nbd_poll(handle, static_cast<int>(deadline - now)) < 0) {
            return EngineErrno();
        }
    }
    return 0;
}

// Waits for the command of that cookie: 0, or its error.
int AwaitCommand(nbd_handle* handle, std::int64_t cookie) {
    if (cookie < 0) {
        return EngineErrno();
    }
    int result = 0;
    const int err = Await(
        handle,
        [&] {
            result = os::nbd_aio_command_completed(handle, static_cast<std::uint64_t>(cookie));
            return result != 0;
        },
        kEngineRequestMilliseconds);
    if (err != 0) {
        return err;
    }
    return result < 0 ? EngineErrno() : 0;
}

// Waits for the child to end, within the bound; then it is killed.
void Reap(int child) {
    const std::uint64_t deadline = SysMillisecondsNow() + kEngineEndMilliseconds;
    for (;;) {
        const pid_t rc = os::waitpid(child, nullptr, WNOHANG);
        if (rc == child || (rc < 0 && errno != EINTR)) {
            return;
        }
        if (SysMillisecondsNow() >= deadline) {
            static_cast<void>(os::kill(child, SIGKILL));
            static_cast<void>(Retrying([&] { return os::waitpid(child, nullptr, 0); }));
            return;
        }
        SysSleepMilliseconds(1);
    }
}

// The decimal digits of n at out, and a NUL: in the child, where nothing may allocate.
void PutNumber(char* out, unsigned n) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
}

// The descriptors that the engine gets, each where it belongs.
struct ChildFiles {
    int null;
    int said;
    int listener;
    const int* files;
    std::size_t count;
};

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeEngine(const char* program, char* const* argv, char* const* envp,
                               char* pidAt, pid_t parent, const ChildFiles& f) {
    // The engine must not outlive the run, even one killed before it connected: it ends as a
    // power loss would end it, which every format the engine serves is made to survive.
    if (os::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || os::getppid() != parent) {
        os::_exit(127);
    }
    constexpr int kAside = 100; // above every place a descriptor goes to
    int aside[3 + 64];
    if (f.count > 64) {
        os::_exit(127);
    }
    const int sources[3] = {f.null, f.said, f.listener};
    for (int i = 0; i < 3; ++i) {
        aside[i] = os::fcntl(sources[i], F_DUPFD, kAside);
    }
    for (std::size_t i = 0; i < f.count; ++i) {
        aside[3 + i] = os::fcntl(f.files[i], F_DUPFD, kAside);
    }
    bool placed = os::dup3(aside[0], 0, 0) == 0 && os::dup3(aside[0], 1, 0) == 1 &&
                  os::dup3(aside[1], 2, 0) == 2 && os::dup3(aside[2], 3, 0) == 3;
    for (std::size_t i = 0; placed && i < f.count; ++i) {
        const int at = kEngineFirstFile + static_cast<int>(i);
        placed = os::dup3(aside[3 + i], at, 0) == at;
    }
    // Everything else closes at the exec.
    if (!placed || os::close_range(4, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        os::_exit(127);
    }
    for (std::size_t i = 0; i < f.count; ++i) {
        static_cast<void>(os::fcntl(kEngineFirstFile + static_cast<int>(i), F_SETFD, 0));
    }
    PutNumber(pidAt, static_cast<unsigned>(os::getpid()));
    os::execve(program, argv, envp);
    os::_exit(127);
}

// The engine's own account of why it ended, as far as it wrote one.
std::string Said(int fd) {
    std::string said(kEngineSaidMax, '\0');
    std::uint32_t done = 0;
    if (SysReadAt(fd, said.data(), kEngineSaidMax, 0, done) != 0) {
        done = 0;
    }
    said.resize(done);
    return said;
}

} // namespace

EngineLack SysEngineLack(const char* program) {
    if (os::faccessat(AT_FDCWD, program, X_OK, AT_EACCESS) != 0) {
        return EngineLack::Program;
    }
    return EngineLibraryLoaded() ? EngineLack::None : EngineLack::Library;
}

int SysStartEngine(const char* program, const std::vector<std::string>& args,
                   const std::vector<int>& files, Engine& out, std::string& said) {
    said.clear();
    if (const int err = Hooked(SeamPoint::StartEngine, files.empty() ? -1 : files[0], 0, 0)) {
        return err;
    }
    if (!EngineLibraryLoaded()) {
        return ELIBACC;
    }
    // The socket's name lives in a directory of this process's own only until the one client
    // the engine serves, this process, is connected: nothing is left behind, and nobody else
    // can reach the engine.
    char dir[] = "/tmp/xjmaint-engine-XXXXXX";
    if (os::mkdtemp(dir) == nullptr) {
        return errno;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = std::string(dir) + "/engine";
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    Fd listener(os::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Fd client(os::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int err = listener.Valid() && client.Valid() ? 0 : errno;
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    if (err == 0 &&
        (os::bind(listener.Get(), at, sizeof address) != 0 || os::listen(listener.Get(), 1) != 0 ||
         Retrying([&] { return os::connect(client.Get(), at, sizeof address); }) != 0)) {
        err = errno;
    }
    static_cast<void>(os::unlinkat(AT_FDCWD, name.c_str(), 0));
    static_cast<void>(os::unlinkat(AT_FDCWD, dir, AT_REMOVEDIR));
    Fd saidFile(os::memfd_create("xjmaint-engine", MFD_CLOEXEC));
    Fd null;
    if (err == 0 && !saidFile.Valid()) {
        err = errno;
    }
    if (err == 0) {
        err = OpenAt(AT_FDCWD, "/dev/null", O_RDWR, 0, null);
    }
    if (err != 0) {
        return err;
    }
    // Built before the fork: the child may not allocate.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char listenFds[] = "LISTEN_FDS=1";
    char listenPid[32] = "LISTEN_PID=";
    char* envp[] = {listenFds, listenPid, nullptr};
    const pid_t parent = os::getpid();
    const ChildFiles childFiles{null.Get(), saidFile.Get(), listener.Get(), files.data(),
                                files.size()};
    const pid_t child = os::fork();
    if (child == 0) {
        BecomeEngine(program, argv.data(), envp, listenPid + 11, parent, childFiles);
    }
    if (child < 0) {
        return errno;
    }
    static_cast<void>(listener.Close()); // the engine's now
    nbd_handle* handle = os::nbd_create();
    err = handle == nullptr ? ENOMEM : 0;
    // Requests at any byte: the engine reads and writes around a disk's own alignment.
    if (err == 0 && (os::nbd_set_debug(handle, false) != 0 ||
                     os::nbd_set_strict_mode(
                         handle, os::nbd_get_strict_mode(handle) &
                                     ~static_cast<std::uint32_t>(LIBNBD_STRICT_ALIGN)) != 0)) {
        err = EngineErrno();
    }
    if (err == 0 && os::nbd_aio_connect_socket(handle, client.Get()) != 0) {
        err = EngineErrno();
    }
    if (err == 0) {
        static_cast<void>(client.Release()); // libnbd's now
        err = Await(
            handle, [&] { return os::nbd_aio_is_ready(handle) == 1; }, kEngineStartMilliseconds);
    }
    Engine engine;
    engine.handle_ = handle;
    engine.child_ = child;
    if (err != 0) {
        static_cast<void>(SysStopEngine(engine));
        said = Said(saidFile.Get());
        return err;
    }
    const std::int64_t maximum = os::nbd_get_block_size(handle, LIBNBD_SIZE_MAXIMUM);
    engine.served_ = true;
    constexpr std::int64_t kLargestRequest = 32 * 1024 * 1024; // the protocol's own limit
    engine.largest_ = static_cast<std::uint32_t>(
        maximum > 0 && maximum < kLargestRequest ? maximum : kLargestRequest);
    out = std::move(engine);
    return 0;
}

namespace {

// count bytes at offset, each piece no longer than the engine takes: request(piece's offset
// into the bytes, its length) sends one and gives its cookie.
template <typename Request>
int InPieces(nbd_handle* handle, std::uint32_t count, std::uint32_t largest, Request request) {
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t piece = std::min(count - done, largest);
        const int err = AwaitCommand(handle, request(handle, done, piece));
        if (err != 0) {
            return err;
        }
        done += piece;
    }
    return 0;
}

} // namespace

int SysEngineRead(Engine& engine, void* buffer, std::uint32_t count, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    return InPieces(static_cast<nbd_handle*>(engine.handle_), count, engine.largest_,
                    [&](nbd_handle* handle, std::uint32_t done, std::uint32_t piece) {
                        return os::nbd_aio_pread(handle, bytes + done, piece, offset + done,
                                                 kNoCompletion, 0);
                    });
}

int SysEngineWrite(Engine& engine, const void* buffer, std::uint32_t count, std::uint64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return InPieces(static_cast<nbd_handle*>(engine.handle_), count, engine.largest_,
                    [&](nbd_handle* handle, std::uint32_t done, std::uint32_t piece) {
                        return os::nbd_aio_pwrite(handle, bytes + done, piece, offset + done,
                                                  kNoCompletion, 0);
                    });
}

int SysEngineFlush(Engine& engine) {
    auto* handle = static_cast<nbd_handle*>(engine.handle_);
    return AwaitCommand(handle, os::nbd_aio_flush(handle, kNoCompletion, 0));
}

int SysEngineSize(Engine& engine, std::uint64_t& size) {
    const std::int64_t got = os::nbd_get_size(static_cast<nbd_handle*>(engine.handle_));
    if (got < 0) {
        return EngineErrno();
    }
    size = static_cast<std::uint64_t>(got);
    return 0;
}

int SysStopEngine(Engine& engine) {
    int err = 0;
    // An engine whose client went before it was served waits for another, never coming: it is
    // told to end. One that served ends when its client disconnects.
    if (engine.child_ > 0 && !engine.served_) {
        static_cast<void>(os::kill(engine.child_, SIGTERM));
    }
    if (engine.handle_ != nullptr) {
        auto* handle = static_cast<nbd_handle*>(engine.handle_);
        if (os::nbd_aio_is_ready(handle) == 1) {
            err = os::nbd_aio_disconnect(handle, 0) == 0
                      ? Await(
                            handle, [&] { return os::nbd_aio_is_closed(handle) == 1; },
                            kEngineEndMilliseconds)
                      : EngineErrno();
        }
        os::nbd_close(handle);
        engine.handle_ = nullptr;
    }
    if (engine.child_ > 0) {
        Reap(engine.child_);
        engine.child_ = -1;
    }
    return err;
}

#else

EngineLack SysEngineLack(const char* /*program*/) {
    return EngineLack::Build;
}

int SysStartEngine(const char*, const std::vector<std::string>&, const std::vector<int>&, Engine&,
                   std::string& said) {
    said.clear();
    return ENOSYS;
}

int SysEngineRead(Engine&, void*, std::uint32_t, std::uint64_t) {
    return ENOSYS;
}

int SysEngineWrite(Engine&, const void*, std::uint32_t, std::uint64_t) {
    return ENOSYS;
}

int SysEngineFlush(Engine&) {
    return ENOSYS;
}

int SysEngineSize(Engine&, std::uint64_t&) {
    return ENOSYS;
}

int SysStopEngine(Engine& engine) {
    engine.handle_ = nullptr;
    return 0;
}

#endif

} // namespace sim
