// SPDX-License-Identifier: MIT
// How the host treats files on a drive that is an image file of a FAT volume, a run's way and
// the preview's: paths are found through the volume's directories, files read through their
// chains, and a replace puts the new content in place inside the image (fat/file.cpp). The
// image is written only under its exclusive lock, and never while another process holds any
// lock on it or a loop device is backed by it: a virtual machine may be running on it. A disk
// in a container format is read and written through the block engine, which is started to
// read, taking no lock, and again to write, taking the engine's own locks as a virtual machine
// does; a raw image is read and written as the file it is.
#include "host/image.h"
#include "host/container.h"
#include "host/date.h"
#include "host/fat/fat.h"
#include "host/hash.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/preview_record.h"
#include "host/refusal.h"
#include "host/replace.h"
#include "host/seam.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kLoopPathMax = 4096;
// Of the kernel's table of block devices, some forty bytes a device: a few hundred devices.
// A longer table is not read, and every device is asked instead.
constexpr std::uint32_t kPartitionsMax = 16 * 1024;

struct ImageFile;

// What each kind of image does about writing: how it is opened for it, and the bytes of the
// file whose locks its own writer takes, which are then not another's.
struct ImageKind {
    const fat::Medium* medium;
    std::uint32_t (*openForWriting)(ImageFile& image, Refusal& why);
    std::uint64_t ownLocksFrom;
    std::uint64_t ownLocksTo;
};

// One image file, opened once in a process however many drives name it (two partitions of one
// disk, say), so that its lock is one lock, and its engine one engine.
struct ImageFile : fat::Image {
    const ImageKind* kind = nullptr;
    Fd dir;           // the directory whose entry names the image (drives/)
    std::string name; // that entry
    Fd fd;            // opened to read
    // While this process holds the image's exclusive lock: what the files that need it share,
    // the lock let go with the last of them.
    std::weak_ptr<void> hold;
    bool writable = false; // its medium is open for writing
    Fd writer;             // a raw image's, opened to write at the first write
    Container container;   // a container's, with the files it names
    Engine engine;         // a container's: to read, then to write
};

ImageFile& FileOf(fat::Image& image) {
    return static_cast<ImageFile&>(image);
}

std::uint32_t ReadImageFile(fat::Image& image, std::uint64_t at, void* buffer,
                            std::uint32_t count) {
    return StatusFromErrno(SysReadWholeAt(FileOf(image).fd.Get(), buffer, count, at), Io::Read);
}

std::uint32_t WriteImageFile(fat::Image& image, std::uint64_t at, const void* buffer,
                             std::uint32_t count) {
    const Fd& writer = FileOf(image).writer;
    return writer.Valid() ? StatusFromErrno(SysWriteAt(writer.Get(), buffer, count, at), Io::Write)
                          : ERROR_WRITE_FAULT;
}

std::uint32_t FlushImageFile(fat::Image& image) {
    const Fd& writer = FileOf(image).writer;
    return writer.Valid() ? StatusFromErrno(SysSync(writer.Get()), Io::Write) : ERROR_WRITE_FAULT;
}

// Opened for writing only when there is something to write, and only the file that was read.
std::uint32_t OpenImageFileForWriting(ImageFile& image, Refusal& why) {
    Fd writer;
    FileState st;
    int err = SysOpenImage(image.dir.Get(), image.name.c_str(), true, writer);
    if (err == 0) {
        err = SysStat(writer.Get(), st);
    }
    std::uint32_t rc = StatusFromErrno(err, Io::Write);
    if (rc == NO_ERROR && !SameFile(st, image.st)) {
        why = Refusal::Changed;
        rc = ERROR_SHARING_VIOLATION;
    }
    if (rc == NO_ERROR) {
        image.writer = std::move(writer);
        image.writable = true;
    }
    return rc;
}

std::uint32_t ReadByEngine(fat::Image& image, std::uint64_t at, void* buffer, std::uint32_t count) {
    return StatusFromErrno(SysEngineRead(FileOf(image).engine, buffer, count, at), Io::Read);
}

std::uint32_t WriteByEngine(fat::Image& image, std::uint64_t at, const void* buffer,
                            std::uint32_t count) {
    ImageFile& file = FileOf(image);
    return file.writable
               ? StatusFromErrno(SysEngineWrite(file.engine, buffer, count, at), Io::Write)
               : ERROR_WRITE_FAULT;
}

std::uint32_t FlushByEngine(fat::Image& image) {
    ImageFile& file = FileOf(image);
    return file.writable ? StatusFromErrno(SysEngineFlush(file.engine), Io::Write)
                         : ERROR_WRITE_FAULT;
}

#if defined(XJHOST_QEMU_NBD)
constexpr const char* kEngineProgram = XJHOST_QEMU_NBD;
#else
constexpr const char* kEngineProgram = "";
#endif

// Whether what the engine said when it would not start is that another holds the disk.
bool SaysHeld(const std::string& said) {
    return said.find("Failed to get") != std::string::npos &&
           said.find(" lock") != std::string::npos;
}

// The engine started again, to write: it takes its locks, and one that another holds (a
// running machine's) refuses it. What it reads from then on is the container as it is: the
// reading engine kept its own copy of the container's tables.
std::uint32_t StartWritingEngine(ImageFile& image, Refusal& /*why*/) {
    std::vector<int> files;
    const std::vector<std::string> args =
        EngineArguments(image.container, image.fd.Get(), true, files);
    Engine writing;
    std::string said;
    const int err = SysStartEngine(kEngineProgram, args, files, writing, said);
    if (err != 0) {
        return SaysHeld(said) ? ERROR_SHARING_VIOLATION : StatusFromErrno(err, Io::Write);
    }
    std::uint64_t size = 0;
    const int sized = SysEngineSize(writing, size);
    if (sized != 0 || size != image.size) {
        return sized != 0 ? StatusFromErrno(sized, Io::Write) : ERROR_SHARING_VIOLATION;
    }
    image.engine = std::move(writing); // the reading one stops here
    image.writable = true;
    return NO_ERROR;
}

constexpr fat::Medium kFileMedium = {
    .read = ReadImageFile,
    .write = WriteImageFile,
    .flush = FlushImageFile,
};
constexpr fat::Medium kEngineMedium = {
    .read = ReadByEngine,
    .write = WriteByEngine,
    .flush = FlushByEngine,
};
constexpr ImageKind kRawImage = {
    .medium = &kFileMedium,
    .openForWriting = OpenImageFileForWriting,
    .ownLocksFrom = 0,
    .ownLocksTo = 0,
};
// The engine's locks lie at bytes 100 to 103 and 200 to 203 of the file.
constexpr ImageKind kContainerImage = {
    .medium = &kEngineMedium,
    .openForWriting = StartWritingEngine,
    .ownLocksFrom = 100,
    .ownLocksTo = 300,
};

// What the host says of an entry: FAT keeps no owner or mode, and its read-only attribute is
// the host's.
FileState StateOf(const fat::Volume& volume, const fat::Entry& entry) {
    const FileState& image = volume.disk.image->st;
    FileState st;
    st.type = entry.directory ? FileType::Directory : FileType::Regular;
    st.device = image.device;
    st.deviceMajor = image.deviceMajor;
    st.deviceMinor = image.deviceMinor;
    // One number for each entry of each image; the root has none of its own.
    st.inode = (image.inode << 32) ^ ((volume.disk.start + entry.offset) / 32);
    st.size = entry.size;
    const std::uint64_t clusters = (entry.size + volume.clusterSize - 1) / volume.clusterSize;
    st.blocks = clusters * volume.clusterSize / 512;
    st.permissions = entry.readOnly ? 0444 : 0644;
    st.owner = image.owner;
    st.group = image.group;
    st.modified.seconds = entry.modified;
    st.changed.seconds = entry.created;
    st.accessed.seconds = entry.accessed;
    return st;
}

// Whether name is a loop device's own (loopN), not one of its partitions'.
bool IsLoopDevice(std::string_view name) {
    constexpr std::string_view kLoop = "loop";
    return name.size() > kLoop.size() && name.substr(0, kLoop.size()) == kLoop &&
           name.find_first_not_of("0123456789", kLoop.size()) == std::string_view::npos;
}

// The loop devices that a file may back, each name followed by a NUL: those in the kernel's
// table of block devices, which lists none that holds no sectors, so none bound to no file;
// where that table cannot be read whole, every block device there is. One read of one file,
// where asking each device in sysfs costs a lookup each, and a machine has many unbound.
int LoopDevices(std::string& names) {
    names.clear();
    Fd table;
    // Not filled first: only the pages that the read fills are touched.
    const auto text = std::make_unique_for_overwrite<char[]>(kPartitionsMax);
    std::uint32_t done = 0;
    if (SysOpenForReading(kCurrentDirectory, "/proc/partitions", table) == 0 &&
        SysRead(table.Get(), text.get(), kPartitionsMax, done) == 0 && done < kPartitionsMax) {
        // Lines of "major minor blocks name", after a heading.
        const std::string_view lines(text.get(), done);
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = std::min(lines.find('\n', at), lines.size());
            const std::string_view line = lines.substr(at, end - at);
            const std::string_view name = line.substr(line.find_last_of(' ') + 1);
            if (IsLoopDevice(name)) {
                names.append(name).push_back('\0');
            }
            at = end + 1;
        }
        return 0;
    }
    Fd block;
    const int err = SysOpenDirectory(kCurrentDirectory, "/sys/block", true, block);
    return err != 0 ? err : SysListDir(block.Get(), names);
}

// Whether a loop device is backed by the image, and which (/dev/loopN). Each bound device is
// asked for its file's device and inode, which stay true whatever became of the name it was
// bound by (a link since removed, a name in another mount namespace). Where the device cannot
// be asked (not root, no node), the name in the kernel's loop table is looked up instead.
bool BackingLoopDevice(const FileState& image, std::string& device) {
    std::string names;
    Fd block;
    if (LoopDevices(names) != 0 || names.empty() ||
        SysOpenDirectory(kCurrentDirectory, "/sys/block", true, block) != 0) {
        return false; // no table to read: no loop device to stand in the way of
    }
    std::string path(kLoopPathMax, '\0');
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        Fd file;
        std::uint32_t done = 0;
        if (!IsLoopDevice(name) ||
            SysOpenForReading(block.Get(), (name + "/loop/backing_file").c_str(), file) != 0 ||
            SysReadAt(file.Get(), path.data(), kLoopPathMax, 0, done) != 0) {
            continue; // not a loop device, or not bound to a file
        }
        unsigned major = 0;
        unsigned minor = 0;
        std::uint64_t inode = 0;
        device = "/dev/" + name;
        if (SysLoopBacking(device.c_str(), major, minor, inode) == 0) {
            if (major == image.deviceMajor && minor == image.deviceMinor && inode == image.inode) {
                return true;
            }
            continue;
        }
        std::string backing(path.data(), done);
        if (!backing.empty() && backing.back() == '\n') {
            backing.pop_back();
        }
        FileState st;
        if (!backing.empty() && SysStatFollowing(kCurrentDirectory, backing.c_str(), st) == 0 &&
            SameFile(st, image)) {
            return true;
        }
    }
    return false;
}

// Whether another process holds a byte-range lock on the file: on any byte, or once this
// process's own engine writes, on any byte but those the engine's locks take.
int RangeHeld(const ImageFile& image, int fd, bool& held, unsigned& pid) {
    const ImageKind& kind = *image.kind;
    if (!image.writable || kind.ownLocksTo == 0) {
        return SysRangeLockHeld(fd, 0, 0, held, pid);
    }
    int err = SysRangeLockHeld(fd, 0, kind.ownLocksFrom, held, pid);
    if (err == 0 && !held) {
        err = SysRangeLockHeld(fd, kind.ownLocksTo, 0, held, pid);
    }
    return err;
}

// Whether another process holds the image, or a file that its container names: a byte-range
// lock of any kind on any range, or a loop device on it. The kernel's test of a lock takes
// none.
std::uint32_t HeldByAnother(ImageFile& image, bool noting) {
    std::vector<std::pair<int, const FileState*>> files = {{image.fd.Get(), &image.st}};
    for (const ChainFile& named : image.container.backing) {
        files.emplace_back(named.fd.Get(), &named.st);
    }
    for (const ChainFile& named : image.container.extents) {
        files.emplace_back(named.fd.Get(), &named.st);
    }
    for (const auto& [fd, st] : files) {
        bool held = false;
        unsigned pid = 0;
        const int err = RangeHeld(image, fd, held, pid);
        if (err != 0) {
            return StatusFromErrno(err, Io::Other);
        }
        std::string device;
        const bool loop = !held && BackingLoopDevice(*st, device);
        if ((held || loop) && noting) {
            NoteImageHold(
                image.st, "drives/" + image.name,
                {held ? HoldKind::RangeLock : HoldKind::LoopDevice, pid, loop ? device : ""});
        }
        if (held || loop) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    return NO_ERROR;
}

// The run's share of an image's exclusive lock, for a file on it that is open with deny
// read-write or being replaced: one lock for every drive on the image, let go with the last
// such file, so that between a run's files the image is another's to have, as a directory
// drive's files are.
struct LockHold {
    std::shared_ptr<ImageFile> image;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    explicit LockHold(std::shared_ptr<ImageFile> held) : image(std::move(held)) {}
    ~LockHold() {
        static_cast<void>(SysUnlock(image->fd.Get())); // else it goes with the descriptor
    }
};

// Another run that holds the lock may be at work on another file of the image, on another
// partition even, where no directory drive would stand in its way: so it is waited for within
// the run's one budget, whatever the open's own wait.
std::uint32_t HoldImage(const std::shared_ptr<ImageFile>& image, std::shared_ptr<void>& hold) {
    hold = image->hold.lock();
    if (hold == nullptr) {
        const std::uint32_t rc = TakeLock(image->fd.Get(), Wait::Bounded);
        if (rc != NO_ERROR) {
            return rc;
        }
        auto held = std::make_shared<LockHold>(image);
        image->hold = held;
        hold = std::move(held);
    }
    return HeldByAnother(*image, false);
}

// Checked again under the lock just before a replace's switch: a hold taken since the first
// check, while the new content was being written, still stops it.
std::uint32_t StillUnheld(fat::Image& image) {
    return HeldByAnother(FileOf(image), false);
}

// The preview takes no lock: it learns of a flock(2) from the system's table of locks.
std::uint32_t LookAtImage(ImageFile& image) {
    unsigned pid = 0;
    if (LookUpLock(image.fd.Get(), image.dir.Get(), image.name, image.st, pid) == LockSeen::Held) {
        NoteImageHold(image.st, "drives/" + image.name, {HoldKind::Flock, pid, ""});
        return ERROR_SHARING_VIOLATION;
    }
    return HeldByAnother(image, true);
}

// What a read-write open of a file in the image would meet: its read-only attribute, and
// whatever refuses a write of the image file itself as it would a directory drive's file (the
// owner-write bit binds root here too).
std::uint32_t CheckImageWritable(const ImageFile& image, const fat::Entry& entry) {
    if (entry.readOnly) {
        return ERROR_ACCESS_DENIED;
    }
    return CheckFileWritable(image.dir.Get(), image.name.c_str(), image.fd.Get(), image.st, true);
}

std::uint32_t OpenFile(HostPath& path, OpenedFile& out) {
    if (!path.exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (path.st.type != FileType::Regular) {
        return ERROR_ACCESS_DENIED;
    }
    OpenedFile file;
    file.methods = path.methods;
    file.image = std::make_shared<InImage>(*path.image);
    file.st = path.st;
    InImage& in = *file.image;
    const std::uint32_t clusterSize = in.volume->clusterSize;
    const std::uint64_t need = (in.entry.size + clusterSize - 1) / clusterSize;
    const std::uint32_t rc =
        need == 0 ? NO_ERROR : fat::Chain(*in.volume, in.entry.start, need, in.chain);
    if (rc == NO_ERROR) {
        out = std::move(file);
    } else if (rc == ERROR_READ_FAULT) {
        NoteDamage(path.name); // for the preview's words: damage, not a read error
    }
    return rc;
}

ImageFile& ImageOf(const InImage& in) {
    return FileOf(*in.volume->disk.image);
}

std::shared_ptr<ImageFile> SharedImageOf(const InImage& in) {
    return std::static_pointer_cast<ImageFile>(in.volume->disk.image);
}

std::uint32_t OpenHeld(HostPath& path, Wait /*wait*/, OpenedFile& out) {
    std::uint32_t rc = path.exists && path.st.type == FileType::Regular
                           ? CheckImageWritable(ImageOf(*path.image), path.image->entry)
                           : NO_ERROR;
    std::shared_ptr<void> hold;
    if (rc == NO_ERROR && path.exists) {
        rc = HoldImage(SharedImageOf(*path.image), hold);
    }
    if (rc == NO_ERROR) {
        rc = OpenFile(path, out);
    }
    if (rc == NO_ERROR) {
        out.image->hold = std::move(hold);
    }
    return rc;
}

std::uint32_t OpenUnheld(HostPath& path, Wait /*wait*/, OpenedFile& out) {
    std::uint32_t rc = path.exists && path.st.type == FileType::Regular
                           ? CheckImageWritable(ImageOf(*path.image), path.image->entry)
                           : NO_ERROR;
    if (rc == NO_ERROR && path.exists) {
        rc = LookAtImage(ImageOf(*path.image));
    }
    return rc == NO_ERROR ? OpenFile(path, out) : rc;
}

std::uint32_t ReadChain(OpenedFile& file, void* buffer, std::uint32_t count, std::uint32_t& done) {
    const InImage& in = *file.image;
    return fat::ReadFile(*in.volume, in.entry, in.chain, file.position, buffer, count, done);
}

void NoCleanup(int /*dirFd*/) {}

std::uint32_t Begin(Replacement& /*r*/) {
    return NO_ERROR;
}

std::uint32_t Keep(Replacement& r, const void* data, std::uint32_t count) {
    if (r.error == NO_ERROR) {
        r.kept.append(static_cast<const char*>(data), count);
    }
    return r.error;
}

// The image opened for writing, once there is something to write: the file that was read and
// is locked, and only that one; for a container, the engine started again to write.
std::uint32_t OpenWriter(const Replacement& r, ImageFile& image) {
    if (image.writable) {
        return NO_ERROR;
    }
    Refusal why = Refusal::None;
    const std::uint32_t rc = image.kind->openForWriting(image, why);
    return why != Refusal::None ? Refuse(r, why, rc) : rc;
}

// The new content goes into free clusters from its first byte that differs from the old
// file's, chosen on the volume read afresh under the lock, which the replace holds from its
// open to its commit: the bytes written before, all equal to the old file's, are copied there
// from it first. No copy of the file is kept in memory.
std::uint32_t PlaceNewContent(Replacement& r, std::uint64_t size) {
    InImage& in = *r.old.image;
    fat::Volume& volume = *in.volume;
    // Opened for writing first: what the writer reads is what the volume is refreshed from.
    std::uint32_t rc = OpenWriter(r, ImageOf(in));
    bool changed = false;
    if (rc == NO_ERROR) {
        rc = fat::Refresh(volume, changed);
    }
    if (rc == NO_ERROR && changed) {
        rc = Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
    }
    auto placement = std::make_shared<fat::Placement>();
    if (rc == NO_ERROR) {
        rc = fat::PlanReplace(volume, in.entry, std::max(size, r.written), *placement);
    }
    static char piece[kPieceSize];
    for (std::uint64_t at = 0; rc == NO_ERROR && at < r.written;) {
        const auto want =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(r.written - at, kPieceSize));
        std::uint32_t got = 0;
        rc = fat::ReadFile(volume, in.entry, placement->old, at, piece, want, got);
        if (rc == NO_ERROR && got != want) {
            rc = ERROR_READ_FAULT; // the old file shrank under its lock
        }
        if (rc == NO_ERROR) {
            rc = fat::WritePlaced(volume, *placement, at, piece, want);
        }
        at += want;
    }
    r.sameSoFar = false;
    if (rc == NO_ERROR) {
        in.placement = std::move(placement);
    }
    return rc;
}

std::uint32_t BeginInImage(Replacement& r) {
    // Content of the old file's size may turn out to be the old content: wait and see.
    r.sameSoFar = r.old.st.size == r.initialSize;
    if (r.sameSoFar) {
        r.old.image->compared = std::make_shared<ContentHash>();
        return NO_ERROR;
    }
    return PlaceNewContent(r, r.initialSize);
}

// Whether the old file's next bytes are data; what was compared is counted into seen.
std::uint32_t OldFileHolds(Replacement& r, const char* data, std::uint32_t count, bool& same,
                           ContentHash& seen) {
    const InImage& in = *r.old.image;
    same = r.written + count <= r.old.st.size;
    static char piece[kPieceSize];
    for (std::uint32_t at = 0; same && at < count;) {
        const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(count - at, kPieceSize));
        std::uint32_t got = 0;
        const std::uint32_t rc =
            fat::ReadFile(*in.volume, in.entry, in.chain, r.written + at, piece, want, got);
        if (rc != NO_ERROR) {
            return rc;
        }
        same = got == want && std::memcmp(piece, data + at, want) == 0;
        if (same) {
            seen.Add(piece, want);
        }
        at += want;
    }
    return NO_ERROR;
}

std::uint32_t WriteInImage(Replacement& r, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const char*>(data);
    if (r.error == NO_ERROR && r.sameSoFar) {
        bool same = false;
        r.error = OldFileHolds(r, bytes, count, same, *r.old.image->compared);
        if (r.error == NO_ERROR && same) {
            r.written += count;
            return NO_ERROR;
        }
        if (r.error == NO_ERROR) {
            r.error = PlaceNewContent(r, std::max<std::uint64_t>(r.initialSize, r.written + count));
        }
    }
    InImage& in = *r.old.image;
    if (r.error == NO_ERROR && r.written + count > in.placement->size) {
        r.error = fat::GrowPlacement(*in.volume, *in.placement, r.written + count);
    }
    if (r.error == NO_ERROR) {
        r.error = fat::WritePlaced(*in.volume, *in.placement, r.written, bytes, count);
        r.written += count;
    }
    return r.error;
}

// The file's entry, and its bytes, as they are in the image now, read afresh: still the entry
// that was opened, unchanged, holding the bytes that this process read.
std::uint32_t StillAsRead(const Replacement& r, const fat::Entry& entry,
                          const std::vector<std::uint32_t>& chain, const ContentHash* known) {
    const InImage& old = *r.old.image;
    if (std::memcmp(entry.raw, old.entry.raw, sizeof entry.raw) != 0) {
        return Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
    }
    if (!r.expected.known) {
        return NO_ERROR;
    }
    std::uint64_t hash = known != nullptr ? known->Digest() : 0;
    const std::uint32_t rc =
        known != nullptr ? NO_ERROR : fat::HashFile(*old.volume, entry, chain, hash);
    if (rc == NO_ERROR && hash != r.expected.hash) {
        return Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
    }
    return rc;
}

std::uint32_t CommitInImage(Replacement& r) {
    std::uint32_t rc = r.error;
    if (rc == NO_ERROR && r.sameSoFar && r.written < r.old.st.size) {
        rc = PlaceNewContent(r, r.written); // shorter than the old file after all
    }
    InImage& in = *r.old.image;
    fat::Volume& volume = *in.volume;
    fat::Entry entry;
    std::string sector;
    if (rc == NO_ERROR) {
        rc = fat::ReadEntrySector(volume, in.entry.offset, sector, entry);
    }
    // Nothing to write: the old file holds the new content, as the writes found. Else the
    // content goes in, over the file that was read, as late as can be checked.
    if (rc == NO_ERROR && r.sameSoFar) {
        rc = StillAsRead(r, entry, in.chain, in.compared.get());
    } else if (rc == NO_ERROR) {
        rc = StillAsRead(r, entry, in.placement->old, nullptr);
        std::uint16_t date = 0;
        std::uint16_t time = 0;
        PackTime(SysSecondsNow(), date, time);
        if (rc == NO_ERROR) {
            rc = fat::SwitchContent(volume, *in.placement, entry, sector, r.written, date, time,
                                    StillUnheld);
        }
    }
    if (rc == NO_ERROR) {
        ForgetFile(r.key);
    }
    return rc;
}

// The file's entry and content as they are in the image now, on the volume read afresh, for
// the preview: still the entry that was opened, unchanged, and the bytes that this process
// read.
std::uint32_t StillAsReadWhole(const Replacement& r, fat::Volume& volume, fat::Entry& entry,
                               std::string& content) {
    const InImage& old = *r.old.image;
    std::uint32_t rc = fat::OpenVolume(old.volume->disk.image, old.volume->partition, volume);
    if (rc == NO_ERROR) {
        rc = fat::ReadEntry(volume, old.entry.offset, entry);
    }
    if (rc == NO_ERROR && std::memcmp(entry.raw, old.entry.raw, sizeof entry.raw) != 0) {
        return Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
    }
    if (rc == NO_ERROR) {
        rc = fat::ReadWhole(volume, entry, content);
    }
    if (rc == NO_ERROR && r.expected.known) {
        ContentHash hash;
        hash.Add(content.data(), content.size());
        if (hash.Digest() != r.expected.hash) {
            return Refuse(r, Refusal::Changed, ERROR_SHARING_VIOLATION);
        }
    }
    return rc;
}

// The checks of a run's commit, without its writes.
std::uint32_t KeepCommit(Replacement& r) {
    std::uint32_t rc = r.error;
    fat::Volume volume;
    fat::Entry entry;
    std::string content;
    if (rc == NO_ERROR) {
        rc = StillAsReadWhole(r, volume, entry, content);
    }
    if (rc == NO_ERROR && content != r.kept) {
        fat::Placement placement;
        rc = fat::PlanReplace(volume, entry, r.kept.size(), placement);
        if (rc == ERROR_DISK_FULL) {
            rc = Refuse(r, Refusal::VolumeFull, rc);
        }
    }
    if (rc == NO_ERROR) {
        KeepWouldWriteAt(r.old.image->place, true, std::move(content), std::move(r.kept));
        ForgetFile(r.key);
    }
    return rc;
}

// A partition's number: decimal digits alone, from 1; anything else (a sign, a blank inside, a
// letter, 0, nothing) names no partition at all, -1, never one taken on a guess.
int PartitionNumber(std::string_view value) {
    constexpr std::size_t kMaxDigits = 9; // within an int
    if (value.empty() || value.size() > kMaxDigits) {
        return -1;
    }
    int number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return -1;
        }
        number = number * 10 + (c - '0');
    }
    return number == 0 ? -1 : number;
}

// Which partition of a disk host.ini names for the drive ([Partitions] D=2; the letter in
// either case), or 0 for the first primary of a FAT type; line is the entry, where there is
// one, for the preview to name.
std::uint32_t PartitionOf(char letter, int& partition, std::string& line) {
    partition = 0;
    std::string value;
    bool found = false;
    const std::uint32_t rc =
        HostIniValue("Partitions", std::string(1, letter), value, found, KeyCase::Ignored);
    if (rc == NO_ERROR && found) {
        partition = PartitionNumber(value);
        line = std::string(1, letter) + "=" + value;
    }
    return rc;
}

// The image files that drives name, each opened once in the process however many drives name
// it, so that its lock is one lock; and the volumes opened on the few used last, kept with
// what was read of them for as long as the image is as it was (its size and times), so that a
// run opens each volume once however many paths it resolves there.
struct KnownImage {
    struct Opened {
        int partition = 0;
        std::shared_ptr<fat::Volume> volume;
        DriveSource source;
    };
    std::weak_ptr<ImageFile> image;
    std::shared_ptr<ImageFile> kept; // while its volumes are
    std::vector<Opened> volumes;
    std::uint64_t used = 0;
};
std::vector<KnownImage> known;
std::uint64_t uses = 0;
constexpr std::size_t kKeptImages = 4;

// Whether anything but what is kept here holds the image or one of its volumes: a path, an
// open file, the image's lock.
bool InUse(const KnownImage& k) {
    return k.kept.use_count() > static_cast<long>(1 + k.volumes.size()) ||
           std::any_of(k.volumes.begin(), k.volumes.end(),
                       [](const KnownImage::Opened& v) { return v.volume.use_count() > 1; });
}

// Lets go of what is kept of the images used longest ago, beyond the few, unless in use.
void KeepFew() {
    std::erase_if(known, [](const KnownImage& k) { return k.image.expired(); });
    for (;;) {
        KnownImage* oldest = nullptr;
        std::size_t kept = 0;
        for (KnownImage& k : known) {
            kept += k.kept != nullptr ? 1 : 0;
            if (k.kept != nullptr && !InUse(k) && (oldest == nullptr || k.used < oldest->used)) {
                oldest = &k;
            }
        }
        if (kept <= kKeptImages || oldest == nullptr) {
            return;
        }
        oldest->volumes.clear();
        oldest->kept.reset();
    }
}

// Why a container cannot be served, where the engine cannot be had.
DriveFault Lacking(EngineLack lack) {
    switch (lack) {
    case EngineLack::None:
        break;
    case EngineLack::Build:
        return DriveFault::EngineNotBuilt;
    case EngineLack::Library:
        return DriveFault::EngineLibraryMissing;
    case EngineLack::Program:
        return DriveFault::EngineProgramMissing;
    }
    return DriveFault::None;
}

// The first line of what the engine said, without its own name in front.
std::string FirstLine(const std::string& said) {
    std::string line = said.substr(0, said.find('\n'));
    const std::string own = "qemu-nbd: ";
    return line.rfind(own, 0) == 0 ? line.substr(own.size()) : line;
}

// The engine started to read the container, taking no lock.
std::uint32_t StartReadingEngine(ImageFile& image, DriveTrouble& why) {
    std::vector<int> files;
    const std::vector<std::string> args =
        EngineArguments(image.container, image.fd.Get(), false, files);
    std::string said;
    int err = SysStartEngine(kEngineProgram, args, files, image.engine, said);
    if (err == 0) {
        err = SysEngineSize(image.engine, image.size);
    }
    if (err != 0) {
        why.fault = DriveFault::EngineRefused;
        why.detail = said.empty() ? SysErrorText(err) : FirstLine(said);
        return ERROR_READ_FAULT;
    }
    return NO_ERROR;
}

// Serves the image as its format says: a raw one as the file it is, a container through the
// engine, started to read and taking no lock, its chain checked first.
std::uint32_t ChooseMedium(ImageFile& image, DriveTrouble& why, DriveSource& source) {
    DiskFormat format = DiskFormat::Raw;
    std::string head;
    std::uint32_t rc = FormatOf(image.fd.Get(), image.st.size, format, head);
    if (rc != NO_ERROR) {
        why.fault = DriveFault::HostError;
        why.status = rc;
        return rc;
    }
    image.kind = &kRawImage;
    image.size = image.st.size;
    if (format == DiskFormat::Raw || format == DiskFormat::FixedVhd) {
        // A fixed VHD is the disk's bytes with a footer behind them, which is not the disk's.
        image.size -= format == DiskFormat::FixedVhd ? 512 : 0;
        image.medium = image.kind->medium;
        image.opening = std::move(head); // the disk's first sector: a raw disk is the file
        source.format = format == DiskFormat::FixedVhd ? FormatWords(format) : "";
        source.rawInside = format == DiskFormat::FixedVhd;
        return NO_ERROR;
    }
    why.format = FormatWords(format);
    source.format = why.format;
    rc = ReadContainer(image.fd.Get(), image.st, format, image.container, why);
    if (rc != NO_ERROR) {
        return rc;
    }
    for (const ChainFile& named : image.container.backing) {
        source.backing.push_back(named.name);
    }
    const EngineLack lack = SysEngineLack(kEngineProgram);
    if (lack != EngineLack::None) {
        why.fault = Lacking(lack);
        why.detail = kEngineProgram;
        return ERROR_READ_FAULT;
    }
    rc = StartReadingEngine(image, why);
    if (rc != NO_ERROR) {
        return rc;
    }
    image.kind = &kContainerImage;
    image.medium = image.kind->medium;
    source.engine = true;
    return NO_ERROR;
}

// What a drive on an image already open is served from.
void NoteSource(const ImageFile& image, DriveSource& source) {
    source.engine = image.kind == &kContainerImage;
    source.rawInside = !source.engine && image.size < image.st.size;
    source.format = source.engine      ? FormatWords(image.container.format)
                    : source.rawInside ? FormatWords(DiskFormat::FixedVhd)
                                       : "";
    source.backing.clear();
    for (const ChainFile& named : image.container.backing) {
        source.backing.push_back(named.name);
    }
}

// A reading engine started again on a container that changed since, so that what it reads is
// the container as it is now.
std::uint32_t RestartReadingEngine(ImageFile& image, DriveTrouble& why) {
    const std::uint64_t size = image.size;
    image.engine = Engine{};
    std::uint32_t rc = StartReadingEngine(image, why);
    if (rc == NO_ERROR && image.size != size) {
        // Resized meanwhile: the disk that the volumes were found on is not this one.
        image.size = size;
        image.engine = Engine{};
        rc = ERROR_READ_FAULT;
        why.fault = DriveFault::HostError;
        why.status = rc;
    }
    return rc;
}

// The image that name in drives is, named the file whose state is named (the link followed):
// one already open and as it was is not opened again.
std::uint32_t OpenImage(Fd drives, const std::string& name, const FileState& named,
                        KnownImage*& out, DriveTrouble& why, DriveSource& source) {
    KeepFew();
    for (KnownImage& k : known) {
        auto held = k.image.lock();
        if (held && SameFileUnchanged(held->st, named)) {
            NoteSource(*held, source);
            k.kept = std::move(held);
            k.used = ++uses;
            out = &k;
            return NO_ERROR;
        }
    }
    auto image = std::make_shared<ImageFile>();
    int err = SysOpenImage(drives.Get(), name.c_str(), false, image->fd);
    if (err == 0) {
        err = SysStat(image->fd.Get(), image->st);
    }
    if (err != 0) {
        why.status = StatusFromErrno(err, Io::Read);
        why.fault = FaultOf(why.status);
        return why.status;
    }
    if (image->st.type != FileType::Regular) {
        why.fault = DriveFault::NotRegular; // swapped since it was looked at
        return ERROR_ACCESS_DENIED;
    }
    for (KnownImage& k : known) {
        auto held = k.image.lock();
        if (held && SameFile(held->st, image->st)) {
            // Written since, by another or by this process: nothing read of it holds, and an
            // engine that only reads has its own copy of the container's tables to drop too.
            // Where the engine cannot be had again, the image stays as changed, and the next
            // open tries once more.
            if (!SameFileUnchanged(held->st, image->st)) {
                k.volumes.clear();
                if (held->kind == &kContainerImage && !held->writable) {
                    const std::uint32_t rc = RestartReadingEngine(*held, why);
                    if (rc != NO_ERROR) {
                        return rc;
                    }
                }
                held->st = image->st;
            }
            NoteSource(*held, source);
            k.kept = std::move(held);
            k.used = ++uses;
            out = &k;
            return NO_ERROR;
        }
    }
    image->dir = std::move(drives);
    image->name = name;
    const std::uint32_t rc = ChooseMedium(*image, why, source);
    if (rc != NO_ERROR) {
        return rc;
    }
    known.push_back({image, image, {}, ++uses});
    out = &known.back();
    return NO_ERROR;
}

} // namespace

std::string PlaceInImage(const std::string& path, const std::string& image) {
    return (path.empty() ? std::string("\\") : path) + " in the image " + image;
}

std::uint32_t OpenImageDrive(char letter, Fd drives, const std::string& name,
                             const FileState& named, Drive& out) {
    DriveTrouble& why = out.trouble;
    int partition = 0;
    std::string line;
    std::uint32_t rc = PartitionOf(letter, partition, line);
    if (rc != NO_ERROR) {
        why = {DriveFault::HostError, "", 0, rc, {}}; // host.ini, which says the partition
        return rc;
    }
    why.partition = partition;
    KnownImage* image = nullptr;
    rc = OpenImage(std::move(drives), name, named, image, why, out.source);
    if (rc != NO_ERROR) {
        return rc;
    }
    auto root = std::make_shared<InImage>();
    for (const KnownImage::Opened& opened : image->volumes) {
        if (opened.partition == partition) {
            root->volume = opened.volume;
            const std::string place = out.source.place;
            out.source = opened.source;
            out.source.place = place;
        }
    }
    if (root->volume == nullptr) {
        root->volume = std::make_shared<fat::Volume>();
        rc = fat::OpenVolume(image->kept, partition, *root->volume, why, out.source);
        const bool named = why.fault == DriveFault::PartitionValue ||
                           why.fault == DriveFault::NoSuchPartition ||
                           why.fault == DriveFault::NotFatPartition;
        if (rc != NO_ERROR && named) {
            why.detail = line;
        }
        if (rc != NO_ERROR) {
            return rc;
        }
        image->volumes.push_back({partition, root->volume, out.source});
    }
    root->entry = fat::RootEntry(*root->volume);
    out.image = std::move(root);
    return NO_ERROR;
}

std::uint32_t ResolveInImage(Drive& drive, const std::vector<std::string>& names, HostPath& out) {
    auto in = std::make_shared<InImage>(*drive.image);
    fat::Volume& volume = *in->volume;
    std::string path;
    std::uint32_t rc = NO_ERROR;
    for (std::size_t i = 0; rc == NO_ERROR && i + 1 < names.size(); ++i) {
        fat::Entry next;
        bool found = false;
        rc = fat::FindEntry(volume, in->entry, names[i], next, found);
        if (rc == NO_ERROR && (!found || !next.directory)) {
            rc = ERROR_PATH_NOT_FOUND;
        }
        if (rc == NO_ERROR) {
            in->entry = next;
            AppendToKey(out.key, next.name);
            path += "\\" + next.name;
        }
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    out.name.clear();
    out.exists = false;
    if (!names.empty()) {
        bool found = false;
        fat::Entry entry;
        rc = fat::FindEntry(volume, in->entry, names.back(), entry, found);
        if (rc != NO_ERROR) {
            return rc;
        }
        in->entry = entry;
        out.name = found ? entry.name : names.back();
        out.exists = found;
        if (found) {
            out.st = StateOf(volume, entry);
        }
        AppendToKey(out.key, out.name);
        path += "\\" + out.name;
    }
    in->place = PlaceInImage(path, drive.place);
    out.image = std::move(in);
    return NO_ERROR;
}

std::uint32_t OpenImageFileToRead(HostPath& path, OpenedFile& out) {
    return OpenFile(path, out);
}

std::uint32_t ReadImageFileAt(OpenedFile& file, void* buffer, std::uint32_t count,
                              std::uint64_t offset, std::uint32_t& done) {
    const InImage& in = *file.image;
    return fat::ReadFile(*in.volume, in.entry, in.chain, offset, buffer, count, done);
}

std::uint32_t CheckImageReplaceable(const Replacement& r) {
    // A file is replaced in an image, never made there: its directory is left as it is.
    if (r.Creating()) {
        return ERROR_ACCESS_DENIED;
    }
    return CheckImageWritable(ImageOf(*r.old.image), r.old.image->entry);
}

const Methods kImageRunMethods = {
    .open = OpenHeld,
    .lock = nullptr, // only the host root is locked so, and it is a directory
    .read = ReadChain,
    .cleanup = NoCleanup,
    .begin = BeginInImage,
    .write = WriteInImage,
    .commit = CommitInImage,
    .check = CheckImageReplaceable,
    .resolve = ResolveInImage,
    .openToRead = OpenImageFileToRead,
    .readAt = ReadImageFileAt,
    .image = &kImageRunMethods,
};

const Methods kImagePreviewMethods = {
    .open = OpenUnheld,
    .lock = nullptr,
    .read = ReadChain,
    .cleanup = NoCleanup,
    .begin = Begin,
    .write = Keep,
    .commit = KeepCommit,
    .check = CheckImageReplaceable,
    .resolve = ResolveInImage,
    .openToRead = OpenImageFileToRead,
    .readAt = ReadImageFileAt,
    .image = &kImagePreviewMethods,
};

} // namespace sim
