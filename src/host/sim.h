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

// System calls, each returning 0 or errno (EINTR retried where a retry is sound).
int SysOpenAt(int dirFd, const char* name, int flags, unsigned mode, Fd& out);
int SysStatAt(int dirFd, const char* name, struct stat& out); // does not follow links
int SysStat(int fd, struct stat& out);
int SysReadAll(int fd, void* buffer, std::uint32_t count, std::uint32_t& done);
int SysWriteAll(int fd, const void* buffer, std::uint32_t count);
int SysAllocate(int fd, std::uint32_t size);
int SysSync(int fd);
int SysRenameAt(int dirFd, const char* from, const char* to);
int SysLinkAt(int dirFd, const char* from, const char* to);
int SysUnlinkAt(int dirFd, const char* name);
int SysLock(int fd, bool wait);
int SysChangeMode(int fd, unsigned mode);
int SysChangeOwner(int fd, unsigned uid, unsigned gid);
// The names of the directory's entries, each followed by a NUL; "." and ".." left out.
int SysListDir(int dirFd, std::string& names);

// A host path resolved to a directory of the host root and a name in it. An empty name means
// the drive's root itself. The name is the entry's own when one matches, else as written.
struct HostPath {
    Fd dir;
    std::string name;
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

// Writes the class registry's changes of this run, if any: every host call other than the
// registry's own ends the registry session, and so does the end of the process.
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

// Opens an existing regular file for reading and writing with an exclusive lock, as a deny
// read-write open does: ERROR_SHARING_VIOLATION at once when another holds it (or, with wait,
// after it lets go). A lock won on a file that was replaced meanwhile is retried on the new.
std::uint32_t OpenLocked(HostPath& path, bool wait, Fd& out);

// A replace in progress: the old file's lock and the new file beside it.
struct Replacement {
    Fd dir;
    std::string name;
    std::string tempName;
    Fd locked; // the old file, locked; not valid when the file is being created
    Fd temp;
    struct stat old {};
    std::uint32_t error = 0; // the first failed write dooms the replace
};

// Begins a replace of path with a new file of initialSize bytes. Takes over path.dir. When
// locked is valid it is the old file, already locked; otherwise the old one is locked here
// (wait as for OpenLocked) or, when there is none, the file is created at commit.
std::uint32_t BeginReplace(HostPath& path, Fd locked, bool wait, std::uint32_t initialSize,
                           Replacement& out);
std::uint32_t WriteReplacement(Replacement& r, const void* data, std::uint32_t count);
// Makes the new file durable and puts it in the old one's place; on any failure removes it
// and leaves the old file as it was.
std::uint32_t CommitReplace(Replacement& r);

} // namespace sim
