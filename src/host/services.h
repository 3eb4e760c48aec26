// SPDX-License-Identifier: MIT
// The simulated host's services, between its calls (calls.cpp) and its seam to Linux
// (seam.h): host paths, profiles, the share-mode locks, the all-or-nothing replace, the class
// registry, and the two ways the host can treat files, a run's and the preview's.
#pragma once

#if !defined(XJHOST_INTERNALS)
#error "host internals: only src/host and the tests' support/host_internals.h include this"
#endif

#include "host/fat/fat.h"
#include "host/host.h"
#include "host/refusal.h"
#include "host/seam.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The simulation of each host call of calls.def.
#define HOST_CALL(door, failure, Result, name, params, args) Result name params;
#include "host/calls.def"
#undef HOST_CALL

// The one case fold of the host: A-Z and a-z alike, every other byte as it is.
unsigned char FoldCase(unsigned char c);
// Whether two names are the same but for the case of A-Z, as the host matches names.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

struct Methods;

// A host path resolved to a directory of the host root and a name in it, or, on a drive that
// is an image file, to an entry of the image's volume. An empty name means the drive's root
// itself. The name is the entry's own when one matches, else as written.
struct HostPath {
    const Methods* methods = nullptr; // its drive's
    Fd dir;
    std::string name;
    std::string key; // the drive and the names as found: the same file always has the same key
    bool exists = false;
    FileState st; // of the entry, when it exists (links not followed)
    // On an image: the volume, the entry, and where it lies for the preview's report.
    std::shared_ptr<fat::Volume> volume;
    fat::Entry entry;
    std::string place;
};

// A drive as the host found it: a directory, or an image file and the partition to use.
struct Drive {
    Fd dir;
    std::shared_ptr<fat::Image> image;
    int partition = 0;
    std::string place; // drives/<letter> as named
};

// Resolves a host path, confined to its drive; see docs/host.md for the rules. The drive's
// kind picks the path's methods, once: every call on the path goes through them.
std::uint32_t ResolvePath(std::string_view path, HostPath& out);
// Adds a name to a path's key, without regard to case.
void AppendToKey(std::string& key, std::string_view name);
// The host's packed date and time of a moment in seconds since 1970, in UTC.
void PackTime(std::int64_t when, std::uint16_t& date, std::uint16_t& time);
// The host root's own directory, for the files that live beside drives/ (classes.ini).
std::uint32_t OpenRootFile(std::string_view name, HostPath& out);
// The boot drive's letter, upper case, from host.ini: 'C' when the file is missing or gives
// no letter; the error when host.ini is there but cannot be read, so that no drive is taken
// for the boot drive on a guess.
std::uint32_t BootDriveLetter(char& letter);

// Profile text. Lines end in LF or CR LF; names and values are trimmed of blanks and tabs;
// ';' lines and blank lines are comments.

// The line of text that starts at at, without its line end; at moves to the next line.
std::string_view NextProfileLine(std::string_view text, std::size_t& at);
// What a line is: an application's header ([name]), an entry (name=value), or anything else.
enum class ProfileLine { Other, Application, Entry };
ProfileLine ParseProfileLine(std::string_view line, std::string_view& name,
                             std::string_view& value);
std::string_view TrimBlanks(std::string_view s);
// Finds the first value of app/key in a whole text.
bool FindProfileValue(std::string_view text, std::string_view app, std::string_view key,
                      std::string_view& value);
// Finds the first value of app/key, reading the file from its start a piece at a time, so
// that a file of any size costs no more memory than its longest line up to kMaxProfileLine;
// what a line holds beyond that is not read. value receives a copy of the value.
constexpr std::size_t kMaxProfileLine = 64 * 1024;
std::uint32_t FindProfileValueInFile(int fd, std::string_view app, std::string_view key,
                                     std::string& value, bool& found);
struct OpenedFile;
// The same for a file opened by its drive's methods, read from its start.
std::uint32_t FindProfileValueInOpened(OpenedFile& file, std::string_view app, std::string_view key,
                                       std::string& value, bool& found);

// A buffer for reading files a piece at a time, one user at a time. Static: a run may have a
// small stack, and a heap that grows late can fail where a static buffer cannot.
constexpr std::size_t kScratchSize = 64 * 1024;
char* Scratch();

// A hash of bytes in order (XXH3, 64 bits): whether a file still holds what was read.
class ContentHash {
  public:
    ContentHash();
    ~ContentHash();
    ContentHash(ContentHash&&) noexcept;
    ContentHash& operator=(ContentHash&&) noexcept;
    void Add(const void* data, std::size_t size);
    std::uint64_t Digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The content that a replace expects to overwrite: what this process read of the file.
struct ExpectedContent {
    bool known = false;
    std::uint64_t hash = 0;
};

// Waiting for a lock that another process holds: never, or as long as the process's budget
// of kLockBudgetMilliseconds lasts, which all its waits share.
constexpr unsigned kLockBudgetMilliseconds = 3000;
enum class Wait { None, Bounded };
// Takes fd's exclusive lock: 0, or ERROR_SHARING_VIOLATION when another holds it past the
// wait.
std::uint32_t TakeLock(int fd, Wait wait);
// For the tests: the waits begun so far, and the budget put back.
unsigned LockWaitsBegun();
void ResetLockBudget();

// An existing file, opened to read it and held against every other deny read-write open.
struct OpenedFile {
    const Methods* methods = nullptr; // its drive's
    Fd fd;
    FileState st; // as opened
    std::uint64_t position = 0;
    std::string snapshot;  // the preview's: the whole file, read once and consistently
    ContentHash hash;      // of every byte read so far, in order
    bool hashWhole = true; // every read so far was whole and in order
    // On an image: the volume, the file's entry and its clusters.
    std::shared_ptr<fat::Volume> volume;
    fat::Entry entry;
    std::vector<std::uint32_t> chain;
    bool Valid() const {
        return fd.Valid() || volume != nullptr;
    }
};

// Reads from the file's position, the bytes counted into its hash.
std::uint32_t ReadOpened(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done);
// What the process read of the file, the rest of its opened size read now when the reads
// stopped short.
ExpectedContent ContentRead(OpenedFile& file);
// Reads a whole opened file, from its start, into out.
std::uint32_t ReadWholeFile(OpenedFile& file, std::string& out);

// What a read-write open of the file would meet, though nothing opens it for writing: the
// host's read-only attribute (the owner-write bit, which binds root too), the effective
// user's permission, a read-only mount, an immutable or append-only file.
std::uint32_t CheckWritable(const HostPath& path, const OpenedFile& file);

// A replace in progress: the old file, held, and the new file beside it. The new file is
// made only once the content is known to differ: a replace with the old bytes writes nothing.
struct Replacement {
    const Methods* methods = nullptr; // its drive's
    Fd dir;
    std::string name;
    std::string key;
    OpenedFile old; // not valid when the file is being created
    std::uint32_t initialSize = 0;
    ExpectedContent expected;
    std::string tempName;
    Fd temp;                   // the new file, once there is one
    std::uint64_t written = 0; // bytes written so far
    bool sameSoFar = false;    // no new file yet: every byte written equals the old file's
    std::uint32_t error = 0;   // the first failed write dooms the replace
    std::string kept;          // the preview's, and an image's: the new content
    std::string place;         // on an image: where the file lies, for the preview's report

    Replacement() = default;
    Replacement(Replacement&&) = default;
    Replacement& operator=(Replacement&&) = default;
    // A replace that ends without its commit, however it ends, leaves no new file behind.
    ~Replacement();
    // Removes the new file, if there is one and its name is still it.
    void DiscardNewFile();
    bool Creating() const {
        return !old.Valid();
    }
};

// Refuses the replace before it writes, noting why for the preview's report.
std::uint32_t Refuse(const Replacement& r, Refusal why, std::uint32_t status);

// The two ways the host treats files, one chosen when the host starts: a run's, and the
// preview's, which opens nothing for writing, takes no lock and writes nothing. Each has a set
// for drives that are directories and one for drives that are image files; a path takes its
// drive's set when it is resolved.
struct Methods {
    // Opens the existing regular file at path to read it, as a deny read-write open: checked
    // as a read-write open would be (CheckWritable) and held against every other such open.
    // path.st becomes the file's state as opened.
    std::uint32_t (*open)(HostPath& path, Wait wait, OpenedFile& out);
    // Holds a directory (the host root, whose lock orders the registry's sessions).
    std::uint32_t (*lock)(const Fd& dir, Wait wait);
    // Reads from the file's position.
    std::uint32_t (*read)(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done);
    // Clears away what killed runs left in the directory.
    void (*cleanup)(int dirFd);
    // A replace whose old file is held and whose directory passed its checks: starts it,
    // takes its writes, and puts the new content in place at the commit.
    std::uint32_t (*begin)(Replacement& r);
    std::uint32_t (*write)(Replacement& r, const void* data, std::uint32_t count);
    std::uint32_t (*commit)(Replacement& r);
    // Whether a replace can be done where the file is, asked before anything is made there.
    std::uint32_t (*check)(const Replacement& r);
    // Finds the names below the drive's root. out.key holds the drive's key.
    std::uint32_t (*resolve)(Drive& drive, const std::vector<std::string>& names, HostPath& out);
    // Opens the existing regular file at path only to read it (a profile): nothing held.
    std::uint32_t (*openToRead)(HostPath& path, OpenedFile& out);
    // Reads the file from an offset.
    std::uint32_t (*readAt)(OpenedFile& file, void* buffer, std::uint32_t count,
                            std::uint64_t offset, std::uint32_t& done);
    // The same mode's methods for a drive that is an image file.
    const Methods* image;
};
extern const Methods kRunMethods;
extern const Methods kPreviewMethods;
extern const Methods kImageRunMethods;
extern const Methods kImagePreviewMethods;

// What the two kinds of drive share of their methods.
std::uint32_t ResolveInDirectory(Drive& drive, const std::vector<std::string>& names,
                                 HostPath& out);
std::uint32_t OpenDirectoryFileToRead(HostPath& path, OpenedFile& out);
std::uint32_t ReadDirectoryFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                                  std::uint64_t offset, std::uint32_t& done);
std::uint32_t CheckReplaceable(const Replacement& r);
std::uint32_t ResolveInImage(Drive& drive, const std::vector<std::string>& names, HostPath& out);
std::uint32_t OpenImageFileToRead(HostPath& path, OpenedFile& out);
std::uint32_t ReadImageFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                              std::uint64_t offset, std::uint32_t& done);
std::uint32_t CheckImageReplaceable(const Replacement& r);

// Starts the host with methods, once, before its first call: descriptors, signals, the end
// of the process. False when it was started with other methods already.
bool StartHost(const Methods& methods);
const Methods& Host();
// The end of the process, registered at the start (calls.cpp).
void EndAtExit();

// What this process last saw of a file that it opened with deny read-write, by path key.
void RememberFile(const std::string& key, const FileState& st);
void RememberContent(const std::string& key, const ExpectedContent& content);
void ForgetFile(const std::string& key);
// Whether the file at path may be replaced: it is still the one remembered, unchanged (or
// none is); expected receives what its content must still be.
bool StillRememberedFile(const HostPath& path, ExpectedContent& expected);

// Begins a replace of path with a new file of initialSize bytes. Takes over path.dir. When
// old is valid it is the old file, held, and path.st its state; otherwise the old one is
// opened here (with wait) or, when there is none, the file is created at the commit. out is
// set only when the replace begins.
std::uint32_t BeginReplace(HostPath& path, OpenedFile old, Wait wait, std::uint32_t initialSize,
                           const ExpectedContent& expected, Replacement& out);

// Writes the class registry's changes of this run, if any. Every host call other than the
// registry's own ends the session on its way in (see calls.cpp), and so does the end of the
// process.
void EndRegistrySession();
// Why the registry's calls failed in this process, when they did: 0, or the status.
std::uint32_t RegistryFailure();

// The preview's record of what a run would write and what it saw of others' locks.
void KeepWouldWrite(int dirFd, const std::string& name, bool existed, std::string before,
                    std::string after);
// The same for a file whose place on the host root is known (one in an image).
void KeepWouldWriteAt(std::string path, bool existed, std::string before, std::string after);
// Notes a hold by another that the preview saw without the table of locks (a byte-range lock,
// a loop device).
void NoteHold(std::string path, unsigned pid);
enum class LockSeen { Free, Held, Unknown };
// Whether another process holds a lock on the file open at fd, by the system's table of
// locks; notes what it saw for the report. Unknown where the table cannot be read or shows
// only some holders.
LockSeen LookUpLock(int fd, int dirFd, const std::string& name, const FileState& st, unsigned& pid);

} // namespace sim
