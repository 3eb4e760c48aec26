// SPDX-License-Identifier: MIT
// How the preview treats files: it reads each file once, whole and consistently, and serves
// the routines' reads from that; it opens nothing for writing and takes no lock, so that it
// never stands in a run's way, and learns of others' locks from the system's table of locks
// instead; a replace keeps what a run would write, after the checks that a run's commit
// makes without writing.
#include "host/preview.h"

#include "host/host.h"
#include "host/services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// How often a file that keeps changing while it is read is read again.
constexpr int kReadAttempts = 20;

std::vector<preview::WouldWrite> previewWrites;
std::vector<preview::LockSighting> lockSightings;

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
        LookUpLock(path.dir.Get(), path.name, file.st, holder) == LockSeen::Held) {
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
    return LookUpLock(dir.Get(), "", st, holder) == LockSeen::Held ? ERROR_SHARING_VIOLATION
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
Refusal ForeseeProtection(const Replacement& r) {
    Identity me;
    FileState dir;
    if (r.Creating() || SysIdentity(me) != 0 || me.user == 0 || SysStat(r.dir.Get(), dir) != 0) {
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

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF", or with "->"
// after the number for a process that waits for the lock.
bool HeldIn(std::string_view line, const FileState& st, unsigned& pid) {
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
    if (fields.size() < 6 || fields[1] == "->" || fields[1] != "FLOCK") {
        return false;
    }
    const std::string id(fields[5]);
    char* end = nullptr;
    const unsigned long major = std::strtoul(id.c_str(), &end, 16);
    if (*end != ':') {
        return false;
    }
    const unsigned long minor = std::strtoul(end + 1, &end, 16);
    if (*end != ':') {
        return false;
    }
    const unsigned long long inode = std::strtoull(end + 1, &end, 10);
    if (*end != '\0' || major != st.deviceMajor || minor != st.deviceMinor || inode != st.inode) {
        return false;
    }
    pid = static_cast<unsigned>(std::strtoul(std::string(fields[4]).c_str(), nullptr, 10));
    return true;
}

} // namespace

LockSeen LookUpLock(int dirFd, const std::string& name, const FileState& st, unsigned& pid) {
    pid = 0;
    std::string table;
    LockSeen seen = SysReadLockTable(table) == 0 ? LockSeen::Free : LockSeen::Unknown;
    for (std::size_t at = 0; seen == LockSeen::Free && at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        if (HeldIn(std::string_view(table).substr(at, end - at), st, pid)) {
            seen = LockSeen::Held;
        }
        at = end + 1;
    }
    if (seen != LockSeen::Free) {
        const std::string path = PathOnRoot(dirFd, name);
        lockSightings.push_back({path.empty() ? "." : path, seen == LockSeen::Held, pid});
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
    previewWrites.push_back({std::move(path), existed, std::move(before), std::move(after)});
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

bool DriveExists(char letter) {
    // A path on the drive's root that names nothing: only a missing drive fails it so.
    sim::HostPath path;
    return sim::ResolvePath(std::string(1, letter) + ":\\", path) == NO_ERROR;
}

std::uint32_t RegistryFailure() {
    return sim::RegistryFailure();
}

Refusal RefusalOf(std::string_view name) {
    return sim::RefusalOf(name);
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

} // namespace preview
