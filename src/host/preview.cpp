// SPDX-License-Identifier: MIT
// How the preview treats files: it reads each file once, whole and consistently, and serves
// the routines' reads from that; it opens nothing for writing and takes no lock, so that it
// never stands in a run's way, and learns of others' locks from the system's table of locks
// instead; a replace keeps what a run would write, after the checks that a run's commit
// makes without writing.
#include "host/preview.h"

#include "host/hash.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/names.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/preview_record.h"
#include "host/refusal.h"
#include "host/registry.h"
#include "host/replace.h"
#include "host/seam.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <vector>

namespace sim {
namespace {

// How often a file that keeps changing while it is read is read again.
constexpr int kReadAttempts = 20;

std::vector<preview::WouldWrite> previewWrites;
std::vector<preview::LockSighting> lockSightings;
// By drive letter, A to Z: what the latest look at each drive found. A run notes it too, and
// never asks.
std::array<DriveTrouble, 26> driveTroubles;
// The files in images whose chains of clusters were found damaged, by name.
std::vector<std::string> damagedFiles;

std::string RootPath() {
    std::string path;
    return SysCurrentDirectory(path) == 0 ? path : std::string(".");
}

// Where the entry name of an open directory is, relative to the host root.
std::string PathOnRoot(int dirFd, const std::string& name) {
    std::string path;
    if (SysPathOf(dirFd, path) != 0) {
        return name;
    }
    const std::string root = RootPath();
    if (path == root) {
        path.clear();
    } else if (path.rfind(root + "/", 0) == 0) {
        path.erase(0, root.size() + 1);
    }
    if (!name.empty()) {
        path += path.empty() ? name : "/" + name;
    }
    return path;
}

// One whole, consistent state of the open file: the same file, unchanged, before and after
// it was read, and still at its name.
std::uint32_t ReadConsistently(HostPath& path, OpenedFile& file) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        FileState before;
        int err = SysStat(file.fd.Get(), before);
        if (err == 0 && before.size > 0x7FFFFFFF) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (err == 0) {
            file.snapshot.assign(static_cast<std::size_t>(before.size), '\0');
        }
        std::uint32_t done = 0;
        if (err == 0) {
            err = SysReadAt(file.fd.Get(), file.snapshot.data(),
                            static_cast<std::uint32_t>(file.snapshot.size()), 0, done);
        }
        FileState after;
        FileState atName;
        if (err == 0) {
            err = SysStat(file.fd.Get(), after);
        }
        if (err != 0) {
            return StatusFromErrno(err, Io::Read);
        }
        if (done == before.size && SameFileUnchanged(before, after) &&
            SysStatAt(path.dir.Get(), path.name.c_str(), atName) == 0 && SameFile(after, atName)) {
            file.st = after;
            path.st = after;
            return NO_ERROR;
        }
    }
    return ERROR_SHARING_VIOLATION; // it never held still
}

std::uint32_t OpenUnlocked(HostPath& path, Wait /*wait*/, OpenedFile& out) {
    if (!path.exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (path.st.type != FileType::Regular) {
        return ERROR_ACCESS_DENIED; // not opened: opening a device can act on the device
    }
    OpenedFile file;
    file.methods = path.methods;
    int err = SysOpenForReading(path.dir.Get(), path.name.c_str(), file.fd);
    if (err == 0) {
        err = SysStat(file.fd.Get(), file.st);
    }
    if (err != 0) {
        return StatusFromErrno(err, Io::Other);
    }
    std::uint32_t rc =
        file.st.type == FileType::Regular ? CheckWritable(path, file) : ERROR_ACCESS_DENIED;
    unsigned holder = 0;
    if (rc == NO_ERROR &&
        LookUpLock(file.fd.Get(), path.dir.Get(), path.name, file.st, holder) == LockSeen::Held) {
        rc = ERROR_SHARING_VIOLATION; // a run would meet the lock
    }
    if (rc == NO_ERROR) {
        rc = ReadConsistently(path, file);
    }
    if (rc == NO_ERROR) {
        out = std::move(file);
    }
    return rc;
}

std::uint32_t LockUnlocked(const Fd& dir, Wait /*wait*/) {
    FileState st;
    const int err = SysStat(dir.Get(), st);
    if (err != 0) {
        return StatusFromErrno(err, Io::Other);
    }
    unsigned holder = 0;
    return LookUpLock(dir.Get(), dir.Get(), "", st, holder) == LockSeen::Held
               ? ERROR_SHARING_VIOLATION
               : NO_ERROR;
}

std::uint32_t ReadSnapshot(OpenedFile& file, void* buffer, std::uint32_t count,
                           std::uint32_t& done) {
    const std::uint64_t left =
        file.position < file.snapshot.size() ? file.snapshot.size() - file.position : 0;
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, left));
    std::memcpy(buffer, file.snapshot.data() + file.position, done);
    return NO_ERROR;
}

void NoCleanup(int /*dirFd*/) {}

std::uint32_t Keep(Replacement& /*r*/) {
    return NO_ERROR;
}

std::uint32_t KeepWrite(Replacement& r, const void* data, std::uint32_t count) {
    if (r.error == NO_ERROR) {
        r.kept.append(static_cast<const char*>(data), count);
    }
    return r.error;
}

// Whether the new file could be given the old one's owner and group: a run that is not
// privileged cannot give away a file, nor give it a group it is not in.
Refusal ForeseeOwnership(const Replacement& r) {
    Identity me;
    FileState dir;
    if (SysIdentity(me) != 0 || me.user == 0 || SysStat(r.dir.Get(), dir) != 0) {
        return Refusal::None;
    }
    if (r.old.st.owner != me.user) {
        return Refusal::OwnerNotKept;
    }
    // A new file takes the directory's group where the directory has the set-group bit.
    const unsigned newGroup = (dir.permissions & 02000) != 0 ? dir.group : me.group;
    return r.old.st.group != newGroup && !me.InGroup(r.old.st.group) ? Refusal::GroupNotKept
                                                                     : Refusal::None;
}

// Whether this user may give the new file the old one's extended attributes: the copy that a
// run makes, made onto a scratch file of the preview's own. Only a refusal of permission
// counts, which the kernel decides before the file system is asked; what a file system keeps
// is the host root's, not the scratch file's.
Refusal ForeseeAttributes(const Replacement& r) {
    Fd scratch;
    if (SysCreateScratchFile(scratch) != 0) {
        return Refusal::None;
    }
    const std::uint32_t rc =
        StatusFromErrno(SysCopyExtendedAttributes(r.old.fd.Get(), scratch.Get()), Io::Write);
    return rc == ERROR_ACCESS_DENIED ? Refusal::AttributeNotKept : Refusal::None;
}

Refusal ForeseeProtection(const Replacement& r) {
    if (r.Creating()) {
        return Refusal::None;
    }
    const Refusal ownership = ForeseeOwnership(r);
    return ownership != Refusal::None ? ownership : ForeseeAttributes(r);
}

// The checks of a run's commit, without its writes.
std::uint32_t KeepCommit(Replacement& r) {
    std::uint32_t rc = r.error;
    FileState atName;
    const int err = SysStatAt(r.dir.Get(), r.name.c_str(), atName);
    if (rc == NO_ERROR && r.Creating() && err == 0) {
        rc = Refuse(r, Refusal::CreatedMeanwhile, ERROR_SHARING_VIOLATION);
    }
    if (rc == NO_ERROR && !r.Creating()) {
        ContentHash hash;
        hash.Add(r.old.snapshot.data(), r.old.snapshot.size());
        if (err != 0 || !SameFileUnchanged(r.old.st, atName) ||
            (r.expected.known && hash.Digest() != r.expected.hash)) {
            rc = Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
        }
    }
    const Refusal protection = rc == NO_ERROR ? ForeseeProtection(r) : Refusal::None;
    if (protection != Refusal::None) {
        rc = Refuse(r, protection, ERROR_ACCESS_DENIED);
    }
    if (rc == NO_ERROR) {
        previewWrites.push_back(
            {PathOnRoot(r.dir.Get(), r.name), !r.Creating(), r.old.snapshot, std::move(r.kept)});
        ForgetFile(r.key);
    }
    return rc;
}

// The fields of a line, split at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// A file's device and inode, as the table of locks names them.
struct LockKey {
    unsigned long major = 0;
    unsigned long minor = 0;
    std::uint64_t inode = 0;
};

// "major:minor" in the given base, and what follows it.
bool ParseDevice(const std::string& text, int base, LockKey& key, const char*& rest) {
    char* end = nullptr;
    key.major = std::strtoul(text.c_str(), &end, base);
    if (end == text.c_str() || *end != ':') {
        return false;
    }
    const char* minor = end + 1;
    key.minor = std::strtoul(minor, &end, base);
    rest = end;
    return end != minor;
}

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF", or with "->"
// after the number for a process that waits for the lock.
bool HeldIn(std::string_view line, const LockKey& file, unsigned& pid) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 6 || fields[1] == "->" || fields[1] != "FLOCK") {
        return false;
    }
    const std::string id(fields[5]);
    LockKey key;
    const char* rest = nullptr;
    if (!ParseDevice(id, 16, key, rest) || *rest != ':') {
        return false;
    }
    char* end = nullptr;
    key.inode = std::strtoull(rest + 1, &end, 10);
    if (*end != '\0' || key.major != file.major || key.minor != file.minor ||
        key.inode != file.inode) {
        return false;
    }
    pid = static_cast<unsigned>(std::strtoul(std::string(fields[4]).c_str(), nullptr, 10));
    return true;
}

// The device by which the table of locks names the open file: its file system's, which the
// mount table gives for the file's mount. The file's own may be another: on Btrfs it is the
// subvolume's.
std::uint32_t KeyOfLocks(int fd, const FileState& st, LockKey& key) {
    std::uint64_t mountId = st.mountId;
    int err = mountId != 0 ? 0 : SysMountIdOf(fd, mountId);
    std::string mounts;
    if (err == 0) {
        err = SysReadMountTable(mounts);
    }
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the mount's id, its
    // parent's, and its file system's device in decimal.
    const std::string id = std::to_string(mountId);
    for (std::size_t at = 0; at < mounts.size();) {
        const std::size_t end = std::min(mounts.find('\n', at), mounts.size());
        const std::vector<std::string_view> fields =
            Fields(std::string_view(mounts).substr(at, end - at));
        const char* rest = nullptr;
        if (fields.size() > 2 && fields[0] == id &&
            ParseDevice(std::string(fields[2]), 10, key, rest) && *rest == '\0') {
            key.inode = st.inode;
            return NO_ERROR;
        }
        at = end + 1;
    }
    return ERROR_GEN_FAILURE; // a mount that the table does not list
}

} // namespace

LockSeen LookUpLock(int fd, int dirFd, const std::string& name, const FileState& st,
                    unsigned& pid) {
    pid = 0;
    LockKey key;
    std::string table;
    bool firstNamespace = false;
    LockSeen seen = KeyOfLocks(fd, st, key) == NO_ERROR &&
                            StatusFromErrno(SysReadLockTable(table), Io::Read) == NO_ERROR
                        ? LockSeen::Free
                        : LockSeen::Unknown;
    for (std::size_t at = 0; seen == LockSeen::Free && at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        if (HeldIn(std::string_view(table).substr(at, end - at), key, pid)) {
            seen = LockSeen::Held;
        }
        at = end + 1;
    }
    // Elsewhere a lock held from outside this namespace is left out of the table.
    const bool partial =
        seen == LockSeen::Free && (SysInFirstPidNamespace(firstNamespace) != 0 || !firstNamespace);
    if (partial) {
        seen = LockSeen::Unknown;
    }
    if (seen == LockSeen::Free) {
        return seen;
    }
    // Noted once however often the routines open the file.
    std::string path = PathOnRoot(dirFd, name);
    path = path.empty() ? "." : path;
    const preview::LockSighting sighting{path, seen == LockSeen::Held, pid, partial};
    if (std::none_of(lockSightings.begin(), lockSightings.end(), [&](const auto& noted) {
            return noted.path == sighting.path && noted.held == sighting.held;
        })) {
        lockSightings.push_back(sighting);
    }
    return seen;
}

const Methods kPreviewMethods = {
    OpenUnlocked,
    LockUnlocked,
    ReadSnapshot,
    NoCleanup,
    Keep,
    KeepWrite,
    KeepCommit,
    CheckReplaceable,
    ResolveInDirectory,
    OpenDirectoryFileToRead,
    ReadDirectoryFileAt,
    &kImagePreviewMethods,
};

void KeepWouldWriteAt(std::string path, bool existed, std::string before, std::string after) {
    previewWrites.push_back({std::move(path), existed, std::move(before), std::move(after), true});
}

void NoteDamage(const std::string& name) {
    if (std::none_of(damagedFiles.begin(), damagedFiles.end(),
                     [&](const std::string& noted) { return noted == name; })) {
        damagedFiles.push_back(name);
    }
}

void NoteDrive(char letter, const DriveTrouble& trouble) {
    if (letter >= 'A' && letter <= 'Z') {
        driveTroubles[static_cast<std::size_t>(letter - 'A')] = trouble;
    }
}

void NoteHold(std::string path, unsigned pid) {
    lockSightings.push_back({std::move(path), true, pid});
}

} // namespace sim

namespace preview {

bool Enter(const char* hostRoot, std::string& reason) {
    const int err = sim::SysChangeDirectory(hostRoot);
    if (err != 0) {
        reason = sim::SysErrorText(err);
        return false;
    }
    if (!sim::StartHost(sim::kPreviewMethods)) {
        reason = "the host has started already";
        return false;
    }
    return true;
}

std::string RootPath() {
    return sim::RootPath();
}

const std::vector<WouldWrite>& Writes() {
    return sim::previewWrites;
}

const std::vector<LockSighting>& LocksSeen() {
    return sim::lockSightings;
}

HostFacts LookAtHost() {
    HostFacts facts;
    sim::FileState st;
    facts.drives = sim::SysStatAt(sim::kCurrentDirectory, "drives", st) == 0 &&
                   st.type == sim::FileType::Directory;
    facts.hostIni = sim::SysStatAt(sim::kCurrentDirectory, "host.ini", st) == 0;
    facts.hostIniError = sim::BootDriveLetter(facts.bootDrive);
    return facts;
}

DriveLook LookAtDrive(char letter) {
    // The drive's root, as any path on it is found: only the drive itself can fail it.
    sim::HostPath path;
    const std::uint32_t rc = sim::ResolvePath(std::string(1, letter) + ":\\", path);
    const char upper = static_cast<char>(sim::FoldCase(static_cast<unsigned char>(letter)));
    DriveLook look;
    if (rc == NO_ERROR || upper < 'A' || upper > 'Z') {
        look.named = rc == NO_ERROR;
        return look;
    }
    look.trouble = sim::driveTroubles[static_cast<std::size_t>(upper - 'A')];
    if (look.trouble.fault == DriveFault::None && rc != ERROR_INVALID_DRIVE) {
        look.trouble = {DriveFault::HostError, "", 0, rc};
    }
    look.named = look.trouble.fault != DriveFault::None;
    return look;
}

bool ChainDamaged(std::string_view name) {
    return std::any_of(
        sim::damagedFiles.begin(), sim::damagedFiles.end(),
        [&](const std::string& noted) { return sim::SameNameIgnoringCase(noted, name); });
}

std::uint32_t OwnShortage() {
    return sim::ShortageMet();
}

std::uint32_t RegistryFailure() {
    return sim::RegistryFailure();
}

std::string PathOnRoot(const char* hostPath) {
    sim::HostPath path;
    if (sim::ResolvePath(hostPath, path) != NO_ERROR) {
        return {};
    }
    // A file in an image lies inside the drive's file, at the place the image gives.
    return path.place.empty() ? sim::PathOnRoot(path.dir.Get(), path.name) : path.place;
}

Output StandardOutput() {
    if (!sim::SysIsOpen(1)) {
        return Output::Closed;
    }
    return sim::SysIsTerminal(1) ? Output::Terminal : Output::Other;
}

bool ColourAllowed() {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return (noColor == nullptr || noColor[0] == '\0') && term != nullptr && term[0] != '\0' &&
           std::strcmp(term, "dumb") != 0;
}

bool TakesUtf8() {
    // The character type only: messages stay as they are, and a locale that does not take
    // UTF-8 is left for the C locale, so that no byte is classified by a code page's tables.
    if (std::setlocale(LC_CTYPE, "") != nullptr &&
        std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        return true;
    }
    std::setlocale(LC_CTYPE, "C");
    return false;
}

} // namespace preview
