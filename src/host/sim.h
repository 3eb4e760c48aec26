// SPDX-License-Identifier: MIT
// Internals of the simulated host, shared by its source files and by nothing else. This is
// the program's one door to Linux: every system call that the simulation makes is wrapped
// here once, and every errno becomes a host status in StatusFromErrno.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace sim {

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
    int Close(); // 0 or errno

  private:
    int fd_ = -1;
};

enum class Io { Other, Read, Write };

// The host status for a Linux errno; EIO is a read or a write fault as the caller says.
std::uint32_t StatusFromErrno(int err, Io io);

// How long a lock that another process holds may keep a call waiting.
constexpr int kLockWaitMilliseconds = 3000;
enum class Wait { None, Bounded };

// System calls, each returning 0 or errno (EINTR retried where a retry is sound). Every open
// is close-on-exec and never makes a terminal the controlling one.
int SysOpenAt(int dirFd, const char* name, int flags, unsigned mode, Fd& out);
int SysStatAt(int dirFd, const char* name, struct stat& out); // does not follow links
int SysStat(int fd, struct stat& out);
// Reads from the file position until count bytes are read or the file ends.
int SysReadAll(int fd, void* buffer, std::uint32_t count, std::uint32_t& done);
int SysReadAt(int fd, void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t& done);
int SysWriteAll(int fd, const void* buffer, std::uint32_t count);
int SysRewind(int fd);
// Reserves size bytes for the file where the file system can; nothing where it cannot.
int SysAllocate(int fd, std::uint32_t size);
int SysSync(int fd);
int SysRenameAt(int dirFd, const char* from, const char* to);
// Renames only when to does not exist: EEXIST when it does.
int SysRenameNoReplaceAt(int dirFd, const char* from, const char* to);
int SysUnlinkAt(int dirFd, const char* name);
// An exclusive flock(2); EWOULDBLOCK when another holds it past the wait.
int SysLock(int fd, Wait wait);
int SysChangeMode(int fd, unsigned mode);
int SysChangeOwner(int fd, unsigned uid, unsigned gid);
// The names of the directory's entries, each followed by a NUL; "." and ".." left out.
int SysListDir(int dirFd, std::string& names);
// Whether this process may create files in the directory: 0 or the errno a creation gets.
int SysCanCreateIn(int dirFd);
unsigned SysProcessId();
bool SysProcessAlive(unsigned pid);
// The permission bits that a new file gets.
unsigned SysCreationMode();
// Descriptors 0 to 2 made valid, SIGXFSZ ignored: done once, before the first host call.
void SysStartHost();

bool SameFile(const struct stat& a, const struct stat& b);
// The same file, and unchanged since a was taken: same size and times.
bool SameFileUnchanged(const struct stat& a, const struct stat& b);

// A host path resolved to a directory of the host root and a name in it. An empty name means
// the drive's root itself. The name is the entry's own when one matches, else as written.
struct HostPath {
    Fd dir;
    std::string name;
    std::string key; // the drive and the names as found: the same file always has the same key
    bool exists = false;
    struct stat st {}; // of the entry, when it exists (links not followed)
};

// Resolves a host path, confined to its drive; see docs/host.md for the rules.
std::uint32_t ResolvePath(std::string_view path, HostPath& out);

// The host root's own directory, for the files that live beside drives/ (classes.ini).
std::uint32_t OpenRootFile(std::string_view name, HostPath& out);

// The boot drive's letter, upper case, from host.ini; 'C' when it gives none.
char BootDriveLetter();

// Reads a whole regular file (not through a link) into out.
std::uint32_t ReadWholeFile(int fd, std::string& out);

// Writes the class registry's changes of this run, if any. Every host call other than the
// registry's own ends the session on its way in (see calls.cpp), and so does the end of the
// process.
void EndRegistrySession();

// Profile text. Lines end in LF or CR LF; names and values are trimmed of blanks and tabs;
// ';' lines and blank lines are comments.

// The line of text that starts at at, without its line end; at moves to the next line.
std::string_view NextProfileLine(std::string_view text, std::size_t& at);
// What a line is: an application's header ([name]), an entry (name=value), or anything else.
enum class ProfileLine { Other, Application, Entry };
ProfileLine ParseProfileLine(std::string_view line, std::string_view& name,
                             std::string_view& value);
std::string_view TrimBlanks(std::string_view s);
// Finds the first value of app/key.
bool FindProfileValue(std::string_view text, std::string_view app, std::string_view key,
                      std::string_view& value);
// The same, reading the file from its start with a fixed buffer, so that a file of any size
// costs no more memory than its longest line up to kMaxProfileLine; what a line holds beyond
// that is not read. value receives a copy of the value.
constexpr std::size_t kMaxProfileLine = 64 * 1024;
std::uint32_t FindProfileValueInFile(int fd, std::string_view app, std::string_view key,
                                     std::string& value, bool& found);

// Opens an existing regular file for reading and writing with an exclusive lock, as a deny
// read-write open does: ERROR_SHARING_VIOLATION when another holds it (at once, or after
// the bounded wait). A lock won on a file that was replaced meanwhile is retried on the new.
// path.st becomes the locked file's state.
std::uint32_t OpenLocked(HostPath& path, Wait wait, Fd& out);

// What this process last saw of a file that it opened with deny read-write, by path key.
void RememberFile(const std::string& key, const struct stat& st);
void ForgetFile(const std::string& key);
// Whether the file at path is still the one remembered, unchanged (true when none is).
bool StillRememberedFile(const HostPath& path);

// A replace in progress: the old file's lock and the new file beside it. The new file is made
// only once the content is known to differ: a replace with the old bytes writes nothing.
struct Replacement {
    Fd dir;
    std::string name;
    std::string key;
    std::string tempName;
    Fd locked; // the old file, locked; not valid when the file is being created
    Fd temp;   // the new file, once there is one
    struct stat old {};
    std::uint32_t initialSize = 0;
    std::uint64_t written = 0; // bytes written so far
    bool sameSoFar = false;    // no new file yet: every byte written equals the old file's
    std::uint32_t error = 0;   // the first failed write dooms the replace
    std::string kept;          // in preview mode, the new content
};

// Begins a replace of path with a new file of initialSize bytes. Takes over path.dir. When
// locked is valid it is the old file, locked, and path.st its state; otherwise the old one
// is locked here (with wait) or, when there is none, the file is created at commit.
std::uint32_t BeginReplace(HostPath& path, Fd locked, Wait wait, std::uint32_t initialSize,
                           Replacement& out);
std::uint32_t WriteReplacement(Replacement& r, const void* data, std::uint32_t count);
// Makes the new file durable and puts it in the old one's place; on any failure removes it
// and leaves the old file as it was.
std::uint32_t CommitReplace(Replacement& r);

// Preview mode (preview.cpp): the host reads as ever, but a replace keeps its new content
// with KeepWouldWrite instead of writing it, and nothing is removed.
extern bool previewMode;
void KeepWouldWrite(int dirFd, const std::string& name, bool existed, std::string before,
                    std::string after);

// The host's calls, as the simulation makes them. The calls of host.h are these, each behind
// the one door of calls.cpp.
std::uint32_t QuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                           std::uint32_t cbBuf);
std::uint32_t FindFirst(const char* pszFileSpec, std::uint32_t* phdir, void* pfindbuf,
                        std::uint32_t cbBuf, std::uint32_t* pcFileNames, std::uint32_t ulInfoLevel);
std::uint32_t SetHardErrors(std::uint32_t error);
std::uint32_t OpenFile(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                       std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                       std::uint32_t fsOpenMode, void* peaop2);
std::uint32_t QueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                            std::uint32_t cbInfoBuf);
std::uint32_t ReadFile(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                       std::uint32_t* pcbActual);
std::uint32_t WriteFile(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                        std::uint32_t* pcbActual);
std::uint32_t CloseFile(std::uint32_t hf);
std::uint32_t OpenProfile(const char* pszFileName);
std::int32_t QueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                             std::int32_t sDefault);
std::uint32_t QueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                 const char* pszDefault, void* pBuffer, std::uint32_t cchBufferMax);
std::uint32_t CloseProfile(std::uint32_t hini);
std::uint32_t RegisterClass(const char* pszClassName, const char* pszModName);
std::uint32_t ReplaceClass(const char* pszOldClass, const char* pszNewClass,
                           std::uint32_t fReplace);
std::uint32_t DeregisterClass(const char* pszClassName);

} // namespace sim
