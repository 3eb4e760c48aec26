// SPDX-License-Identifier: MIT
// How the preview treats files: it reads each file once, whole and consistently, and serves
// the routines' reads from that; it opens nothing for writing and takes no lock, so that it
// never stands in a run's way, and learns of others' locks from the system's table of locks
// instead; a replace keeps what a run would write, after the checks that a run's commit
// makes without writing.
#include "host/preview.h"

#include "host/hash.h"
#include "host/host.h"
#include "host/image.h"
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
#include <cstring>
#include <vector>

namespace sim {
namespace {

// How often a file that keeps changing while it is read is read again.
constexpr int kReadAttempts = 20;

std::vector<preview::WouldWrite> previewWrites;
// By drive letter, A to Z: what the latest look at each drive found. A run notes it too, and
// never asks.
struct DriveNote {
    DriveTrouble trouble;
    DriveSource source;
};
std::array<DriveNote, 26> driveNotes;
// The holds of others met on image files, by the image.
struct ImageHoldNote {
    FileState st;
    preview::ImageHoldSeen seen;
};
std::vector<ImageHoldNote> imageHolds;
// The files in images whose chains of clusters were found damaged, by name.
std::vector<std::string> damagedFiles;

std::string RootPath() {
    std::string path;
    return SysCurrentDirectory(path) == 0 ? path : std::string(".");
}

} // namespace

std::string PlaceOnRoot(int dirFd, const std::string& name) {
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

namespace {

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
            {PlaceOnRoot(r.dir.Get(), r.name), !r.Creating(), r.old.snapshot, std::move(r.kept)});
        ForgetFile(r.key);
    }
    return rc;
}

} // namespace

const Methods kPreviewMethods = {
    .open = OpenUnlocked,
    .lock = LockUnlocked,
    .read = ReadSnapshot,
    .cleanup = NoCleanup,
    .begin = Keep,
    .write = KeepWrite,
    .commit = KeepCommit,
    .check = CheckReplaceable,
    .resolve = ResolveInDirectory,
    .openToRead = OpenDirectoryFileToRead,
    .readAt = ReadDirectoryFileAt,
    .image = &kImagePreviewMethods,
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

void NoteDrive(char letter, const DriveTrouble& trouble, const DriveSource& source) {
    if (letter >= 'A' && letter <= 'Z') {
        driveNotes[static_cast<std::size_t>(letter - 'A')] = {trouble, source};
    }
}

void NoteImageHold(const FileState& st, std::string path, ImageHold hold) {
    if (std::none_of(imageHolds.begin(), imageHolds.end(),
                     [&](const ImageHoldNote& noted) { return SameFile(noted.st, st); })) {
        imageHolds.push_back({st, {true, std::move(path), std::move(hold)}});
    }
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
    if (upper < 'A' || upper > 'Z') {
        return look;
    }
    const sim::DriveNote& note = sim::driveNotes[static_cast<std::size_t>(upper - 'A')];
    look.source = note.source;
    sim::FileState st;
    if (!look.source.place.empty() &&
        sim::SysStatAt(sim::kCurrentDirectory, look.source.place.c_str(), st) == 0 &&
        st.type == sim::FileType::Link &&
        sim::SysReadLinkAt(sim::kCurrentDirectory, look.source.place.c_str(), look.link) != 0) {
        look.link.clear(); // only shown: the drive is what the link leads to
    }
    if (rc == NO_ERROR) {
        look.named = true;
        return look;
    }
    look.trouble = note.trouble;
    if (look.trouble.fault == DriveFault::None && rc != ERROR_INVALID_DRIVE) {
        look.trouble = {DriveFault::HostError, "", 0, rc, {}};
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
    return path.image != nullptr ? path.image->place : sim::PlaceOnRoot(path.dir.Get(), path.name);
}

ImageHoldSeen HoldOnDrive(char letter) {
    sim::HostPath path;
    if (sim::ResolvePath(std::string(1, letter) + ":\\", path) != NO_ERROR ||
        path.image == nullptr) {
        return {};
    }
    const sim::FileState& st = path.image->volume->disk.image->st;
    for (const sim::ImageHoldNote& noted : sim::imageHolds) {
        if (sim::SameFile(noted.st, st)) {
            return noted.seen;
        }
    }
    return {};
}

} // namespace preview
