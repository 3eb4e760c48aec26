// SPDX-License-Identifier: MIT
// The simulated host's one door to Linux. Every Linux call of the host is made in seam.cpp,
// through a wrapper declared here, and every errno becomes a host status in StatusFromErrno.
// Nothing here needs a Linux header: the host's services above the seam see only these
// types, so that whatever layout the C library gives its own structures stays inside
// seam.cpp.
#pragma once

#include "host/internal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The directory that a relative name starts from when no directory is given.
constexpr int kCurrentDirectory = -100;

// A Linux file descriptor that closes itself. Close() reports the close's errno, for the
// callers that must check it; the destructor ignores it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int Get() const {
        return fd_;
    }
    bool Valid() const {
        return fd_ >= 0;
    }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    [[nodiscard]] int Close(); // 0 or errno

  private:
    int fd_ = -1;
};

struct Time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Time&) const = default;
};

enum class FileType { Regular, Directory, Link, Other };

// What the file system says of a file (links not followed).
struct FileState {
    FileType type = FileType::Other;
    std::uint64_t device = 0;
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0; // of 512 bytes
    unsigned permissions = 0; // the mode's low 12 bits: set-user, set-group, sticky, rwx
    unsigned owner = 0;
    unsigned group = 0;
    Time accessed;
    Time modified;
    Time changed;
    std::uint64_t mountId = 0; // 0 where the kernel does not tell
};

// The same file, and unchanged since a was taken: same size and times.
bool SameFile(const FileState& a, const FileState& b);
bool SameFileUnchanged(const FileState& a, const FileState& b);

constexpr unsigned kOwnerWrite = 0200;
constexpr unsigned kOwnerReadWrite = 0600;

enum class Io { Other, Read, Write };

// The host status for a Linux errno; EIO is a read or a write fault as the caller says. An
// errno that says this process itself ran short is noted for ShortageMet.
std::uint32_t StatusFromErrno(int err, Io io);

// What this process ran short of itself, as opposed to what the host root holds: 0, or the
// first ERROR_NOT_ENOUGH_MEMORY or ERROR_TOO_MANY_OPEN_FILES that StatusFromErrno met or that
// NoteShortage was told of.
std::uint32_t ShortageMet();
void NoteShortage(std::uint32_t status);
// Whether an allocation of the C library failed since the last ForgetFailedAllocation: the
// routines' own allocations report it nowhere else.
bool AllocationFailed();
void ForgetFailedAllocation();

// Errno values that the services above must tell apart.
extern const int kErrNoEntry;       // ENOENT
extern const int kErrExists;        // EEXIST
extern const int kErrWouldBlock;    // EWOULDBLOCK
extern const int kErrIo;            // EIO
extern const int kErrNoPermission;  // EPERM
extern const int kErrBusy;          // EBUSY
extern const int kErrLoop;          // ELOOP
extern const int kErrBadDescriptor; // EBADF

// The wrappers return 0 or errno, EINTR retried where a retry is sound. Every open is
// close-on-exec, never follows a link where a name is the file's own, and never makes a
// terminal the controlling one.

// An existing file, for reading: never for writing, so that a read leaves no trace (no copy
// up on an overlay, no write notification). A FIFO is not waited on.
[[nodiscard]] int SysOpenForReading(int dirFd, const char* name, Fd& out);
// The same, open for reading and writing, only for a lock that the file system lends to no
// other descriptor (NFS): nothing is written through it.
[[nodiscard]] int SysOpenForLocking(int dirFd, const char* name, Fd& out);
// A directory; followLink for a drive, which may be a link to its directory.
[[nodiscard]] int SysOpenDirectory(int dirFd, const char* name, bool followLink, Fd& out);
// A new file, for writing; EEXIST when the name is taken. mode is narrowed by the umask (or
// the directory's default ACL).
[[nodiscard]] int SysCreateNew(int dirFd, const char* name, unsigned mode, Fd& out);

[[nodiscard]] int SysStatAt(int dirFd, const char* name, FileState& out);
// The same, a link followed: what a drive that is a link to an image file is.
[[nodiscard]] int SysStatFollowing(int dirFd, const char* name, FileState& out);
// An image file, a link followed (only a drive's entry is opened so): to read, or to write.
[[nodiscard]] int SysOpenImage(int dirFd, const char* name, bool write, Fd& out);
[[nodiscard]] int SysStat(int fd, FileState& out);
// Reads from the file position until count bytes are read or the file ends.
[[nodiscard]] int SysRead(int fd, void* buffer, std::uint32_t count, std::uint32_t& done);
[[nodiscard]] int SysReadAt(int fd, void* buffer, std::uint32_t count, std::uint64_t offset,
                            std::uint32_t& done);
// Reads count bytes at offset in one call, or fails: EIO when fewer came. For bytes that must
// all be there (an image's), where a short read can only be a fault.
[[nodiscard]] int SysReadWholeAt(int fd, void* buffer, std::uint32_t count, std::uint64_t offset);
[[nodiscard]] int SysWriteAll(int fd, const void* buffer, std::uint32_t count);
// Writes all count bytes at offset; a short write is EIO, for nothing can tell where it stopped.
[[nodiscard]] int SysWriteAt(int fd, const void* buffer, std::uint32_t count, std::uint64_t offset);
[[nodiscard]] int SysRewind(int fd);
// Reserves size bytes for the file where the file system can; nothing where it cannot.
[[nodiscard]] int SysAllocate(int fd, std::uint32_t size);
[[nodiscard]] int SysTruncate(int fd, std::uint64_t size);
[[nodiscard]] int SysSync(int fd);
[[nodiscard]] int SysRenameAt(int dirFd, const char* from, const char* to);
// Renames only when to does not exist: EEXIST when it does.
[[nodiscard]] int SysRenameNoReplaceAt(int dirFd, const char* from, const char* to);
[[nodiscard]] int SysUnlinkAt(int dirFd, const char* name);
// An exclusive flock(2), taken at once or not at all: EWOULDBLOCK when another holds it.
[[nodiscard]] int SysTryLock(int fd);
// Lets go of the flock(2) that fd holds.
[[nodiscard]] int SysUnlock(int fd);
// The file that backs a loop device (/dev/loopN), as the device itself tells it: the device
// and inode of its file, whatever names the file has now. The node is opened only to read.
[[nodiscard]] int SysLoopBacking(const char* devicePath, unsigned& major, unsigned& minor,
                                 std::uint64_t& inode);
// Whether another holds a POSIX or open-file-description lock on any byte of the file from
// start, length of them (0: to its end, however long), by the kernel's own test, which takes
// none; pid is the holder's, 0 for an open file description.
[[nodiscard]] int SysRangeLockHeld(int fd, std::uint64_t start, std::uint64_t length, bool& held,
                                   unsigned& pid);
[[nodiscard]] int SysChangeMode(int fd, unsigned permissions);
[[nodiscard]] int SysChangeOwner(int fd, unsigned owner, unsigned group);
// The names of the directory's entries, each followed by a NUL; "." and ".." left out.
[[nodiscard]] int SysListDir(int dirFd, std::string& names);

// Whether the effective user may write the entry (or, with an empty name, create in the
// directory): 0, or the errno that a write would meet (EACCES, EROFS, EPERM for an immutable
// file). The file's own attributes come from SysAttributes.
[[nodiscard]] int SysMayWrite(int dirFd, const char* name);
// The same, a link followed: what a drive that is a link to an image file is.
[[nodiscard]] int SysMayWriteFollowing(int dirFd, const char* name);
struct FileAttributes {
    bool appendOnly = false;
    bool immutable = false;
};
// A file system that keeps no such attributes gives none.
[[nodiscard]] int SysAttributes(int fd, FileAttributes& out);

// Extended attributes (a POSIX ACL among them): names each followed by a NUL. A file system
// without them gives none.
[[nodiscard]] int SysListExtendedAttributes(int fd, std::string& names);
[[nodiscard]] int SysGetExtendedAttribute(int fd, const char* name, std::string& value);
// Whether a copy of a file's extended attributes carries the name over, as the system's
// configuration (/etc/xattr.conf) says: not one that it skips (a file system's private alias
// of the ACL, say), nor an ACL, which SysCopyAcl copies.
bool SysCopiesAttribute(const char* name);
// Gives the file to every extended attribute of the file from that a copy carries over. The
// first failure's errno; the others are still tried.
[[nodiscard]] int SysCopyExtendedAttributes(int from, int to);
// Gives the file to the access ACL of from or, where from has none, its permission bits.
[[nodiscard]] int SysCopyAcl(int from, int to);
// Whether the two files grant the same access by their access ACLs, or by their permission
// bits where they have none; the same where the file system keeps no ACLs.
[[nodiscard]] int SysSameAcl(int a, int b, bool& same);
// A file of this process's own, on no file system that anyone else sees: for trying out what a
// change of a file would meet without changing it.
[[nodiscard]] int SysCreateScratchFile(Fd& out);

std::uint64_t SysMillisecondsNow(); // a monotonic clock
std::int64_t SysSecondsNow();       // the wall clock, seconds since 1970 in UTC
void SysSleepMilliseconds(unsigned milliseconds);
unsigned SysProcessId();
// Who this process is to the file system: its effective user and group and its other groups.
struct Identity {
    unsigned user = 0;
    unsigned group = 0;
    std::string groups; // the other groups' numbers, each followed by a blank
    bool InGroup(unsigned g) const;
};
[[nodiscard]] int SysIdentity(Identity& out);
// Descriptors 0 to 2 made valid, SIGXFSZ ignored: done once, before the first host call.
void SysStartHost();

// For the preview, which alone may look outside the host root.
[[nodiscard]] int SysChangeDirectory(const char* path);
[[nodiscard]] int SysCurrentDirectory(std::string& out);
// Where an open directory is, as an absolute path.
[[nodiscard]] int SysPathOf(int fd, std::string& out);
bool SysIsOpen(int fd);
bool SysIsTerminal(int fd);
// A variable of the process's environment, or nullptr.
const char* SysEnvironment(const char* name);
// Takes the character type of the locale that the environment names, where it takes UTF-8, so
// that the escaping knows its printable characters; else the C locale's, so that no byte is
// classified by a code page's tables. Messages stay as they are. Whether it takes UTF-8.
bool SysTakeTerminalLocale();
// What a symbolic link says, as it says it.
[[nodiscard]] int SysReadLinkAt(int dirFd, const char* name, std::string& out);
// The system's table of file locks (/proc/locks), as text.
[[nodiscard]] int SysReadLockTable(std::string& out);
// The table of this process's mounts (/proc/self/mountinfo), as text.
[[nodiscard]] int SysReadMountTable(std::string& out);
// The mount that an open file is on, from /proc/self/fdinfo: for a kernel or an emulator
// whose statx does not give it.
[[nodiscard]] int SysMountIdOf(int fd, std::uint64_t& out);
// Whether this process is in the system's first PID namespace, where alone the table of locks
// shows every holder: in another, the locks of processes outside it are left out.
[[nodiscard]] int SysInFirstPidNamespace(bool& out);
// What errno means, in words.
std::string SysErrorText(int err);

// The block engine: a program of its own (qemu-nbd) started for one disk in a container
// format, serving it over a socket that only this process holds, and spoken to through libnbd,
// which is loaded the first time an engine is started. The engine sees the files it is given
// as descriptors kEngineFirstFile, kEngineFirstFile + 1, ..., and nothing else of this process:
// no other descriptor, no environment, and its standard error goes to a file of this process's
// own, read back as what it said. It ends when this process does.
constexpr int kEngineFirstFile = 10;
class Engine {
  public:
    Engine() = default;
    Engine(Engine&& other) noexcept;
    Engine& operator=(Engine&& other) noexcept;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine(); // stops it, as SysStopEngine does
    bool Running() const {
        return handle_ != nullptr;
    }

  private:
    friend int SysStartEngine(const char*, const std::vector<std::string>&, const std::vector<int>&,
                              Engine&, std::string&);
    friend int SysEngineRead(Engine&, void*, std::uint32_t, std::uint64_t);
    friend int SysEngineWrite(Engine&, const void*, std::uint32_t, std::uint64_t);
    friend int SysEngineFlush(Engine&);
    friend int SysEngineSize(Engine&, std::uint64_t&);
    friend int SysStopEngine(Engine&);
    void* handle_ = nullptr;    // libnbd's
    int child_ = -1;            // the engine's process
    bool served_ = false;       // its client, this process, was served
    std::uint32_t largest_ = 0; // the longest request the engine takes
};
// What this build and machine lack to start an engine, if anything.
enum class EngineLack { None, Build, Library, Program };
EngineLack SysEngineLack(const char* program);
// Starts the program (an absolute path) with args behind its name, handing it the open
// files, and connects to it: 0, or errno; said receives what the engine said when it ended.
[[nodiscard]] int SysStartEngine(const char* program, const std::vector<std::string>& args,
                                 const std::vector<int>& files, Engine& out, std::string& said);
// The disk's bytes, count of them at offset, or an error; each request is bounded in time.
[[nodiscard]] int SysEngineRead(Engine& engine, void* buffer, std::uint32_t count,
                                std::uint64_t offset);
[[nodiscard]] int SysEngineWrite(Engine& engine, const void* buffer, std::uint32_t count,
                                 std::uint64_t offset);
// What was written before it is durable, in the container, before anything written after it.
[[nodiscard]] int SysEngineFlush(Engine& engine);
[[nodiscard]] int SysEngineSize(Engine& engine, std::uint64_t& size);
// Disconnects and waits for the engine to end, killing it when it does not: 0, or errno.
[[nodiscard]] int SysStopEngine(Engine& engine);

// For the tests alone, never set in the programs: called as the wrappers named here begin,
// with their descriptor, file offset and byte count (an engine's start: its disk's, at 0), to
// act as another program or another file system would at that moment, or to count what the
// host reads, writes and flushes. 0 lets the call go ahead; an errno fails it with that error.
enum class SeamPoint { ReadAt, WriteAt, TryLock, Sync, StartEngine };
using SeamHook = int (*)(SeamPoint point, int fd, std::uint64_t offset, std::uint64_t count);
void SetSeamHook(SeamHook hook);

} // namespace sim
