// SPDX-License-Identifier: MIT
// The host, in process, with something done at a chosen call of its seam: another program's
// write at a chosen moment of a store, on each file system the tests mount, a file system
// that lends an exclusive lock only to a descriptor open for writing, as NFS does, and another
// program's lock on an image drive taken in the middle of a replace, and a machine that starts
// on a container disk just before the run's engine starts to write.
#include "config/config.h"
#include "host/host.h"
#include "support/container.h"
#include "support/fat_image.h"
#include "support/host_internals.h"
#include "support/host_root.h"
#include "support/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// A free-standing buffer of loaded text, freed at the end.
struct LoadedText {
    ~LoadedText() {
        std::free(text);
    }
    char* text = nullptr;
};

// Sets the seam's hook for as long as it lives.
class Hook {
  public:
    explicit Hook(sim::SeamHook hook) {
        sim::SetSeamHook(hook);
    }
    ~Hook() {
        sim::SetSeamHook(nullptr);
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
};

bool IsFile(int fd, const struct stat& file) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// Another program's write, made when the store reads the held CONFIG.SYS at a chosen offset:
// their bytes over its first ones, the size unchanged.
struct Meddler {
    struct stat target {};
    std::string path;
    std::string theirs;
    std::uint64_t at = 0;
    bool done = false;
};
Meddler meddler;

int MeddleAtRead(sim::SeamPoint point, int fd, std::uint64_t offset, std::uint64_t /*count*/) {
    if (point != sim::SeamPoint::ReadAt || meddler.done || offset != meddler.at ||
        !IsFile(fd, meddler.target)) {
        return 0;
    }
    meddler.done = true;
    const int out = ::open(meddler.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out >= 0) {
        const auto n = ::pwrite(out, meddler.theirs.data(), meddler.theirs.size(), 0);
        meddler.done = n == static_cast<ssize_t>(meddler.theirs.size());
        ::close(out);
    }
    return 0;
}

// Where the store's content check stands when the other program writes: its re-read has
// hashed the first piece of the file, or every byte of it. Either way the bytes written are
// behind it, and only a look after the re-read can see them.
enum class Moment { AfterTheFirstPiece, AfterTheLastByte };

// A CONFIG.SYS of several pieces of the host's reads.
std::string LargeConfig() {
    std::string text;
    for (int i = 0; text.size() < 3 * sim::kPieceSize; ++i) {
        text += "REM line " + std::to_string(i) + " of a long boot configuration\r\n";
    }
    return text;
}

class ContentCheck
    : public ::testing::TestWithParam<std::tuple<std::optional<VolumeKind>, Moment>> {};

TEST_P(ContentCheck, AWriteBehindTheReReadIsSeenBeforeTheRename) {
    const auto [kind, moment] = GetParam();
    std::optional<Volume> volume;
    if (kind) {
        volume.emplace(*kind);
        SKIP_UNLESS_MOUNTED(*volume);
    }
    const std::optional<HostRoot> root =
        volume ? std::optional<HostRoot>(std::in_place, volume->Dir()) : std::nullopt;
    const std::optional<HostRoot> plain =
        volume ? std::nullopt : std::optional<HostRoot>(std::in_place);
    const HostRoot& host = volume ? *root : *plain;

    const std::string original = LargeConfig();
    host.Write(kConfigPath, original);
    meddler = Meddler{};
    meddler.path = PathIn(host, kConfigPath);
    // The file's last change long before the load, so that the write shows in its times
    // however coarse the file system's clock.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, meddler.path.c_str(), past, 0), 0);
    ASSERT_EQ(::stat(meddler.path.c_str(), &meddler.target), 0);
    meddler.theirs = "rem";
    meddler.at = moment == Moment::AfterTheLastByte ? original.size() : sim::kPieceSize;

    InRoot inRoot(host);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    // Our edit makes the file longer: nothing of the old file is read while it is written, so
    // the store's reads of it are the content check's alone.
    const std::string ours = std::string(loaded.text) + "SET KEYS=ON\r\n";
    std::free(loaded.text);
    loaded.text = static_cast<char*>(std::malloc(ours.size() + 1));
    ASSERT_NE(loaded.text, nullptr);
    std::memcpy(loaded.text, ours.c_str(), ours.size() + 1);

    std::uint32_t rc = 0;
    {
        Hook hook(MeddleAtRead);
        rc = StoreTextFile("C:\\CONFIG.SYS", &loaded.text);
    }
    ASSERT_TRUE(meddler.done) << "the store never read the file at offset " << meddler.at;
    EXPECT_EQ(rc, ERROR_SHARING_VIOLATION);
    // Theirs stays: compared whole, shown by its start.
    const std::optional<std::string> now = host.Read(kConfigPath);
    EXPECT_TRUE(now == "rem" + original.substr(3))
        << "CONFIG.SYS begins " << (now ? now->substr(0, 16) : "(missing)");
    EXPECT_EQ(host.List("drives/C"), "CONFIG.SYS");
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ContentCheck,
    ::testing::Combine(::testing::Values(std::nullopt, VolumeKind::Ext4,
                                         VolumeKind::Ext4SmallInodes, VolumeKind::Xfs,
                                         VolumeKind::Btrfs, VolumeKind::Fat, VolumeKind::Tmpfs,
                                         VolumeKind::Overlay),
                       ::testing::Values(Moment::AfterTheFirstPiece, Moment::AfterTheLastByte)),
    [](const auto& info) {
        const auto& kind = std::get<0>(info.param);
        return std::string(kind ? NameOf(*kind) : "TempDir") +
               (std::get<1>(info.param) == Moment::AfterTheFirstPiece ? "AfterTheFirstPiece"
                                                                      : "AfterTheLastByte");
    });

// A file system that lends an exclusive lock only to a descriptor open for writing, as NFS
// does where it makes flock(2) a byte-range lock: a regular file opened read-only is refused
// with EBADF. Directories keep their local lock there.
struct WriteOpenLocks {
    int refused = 0;
    // Once, at the first refusal: another program's file renamed over this path.
    std::string replaceAt;
    std::string replaceWith;
};
WriteOpenLocks writeOpenLocks;

int LockNeedsWriting(sim::SeamPoint point, int fd, std::uint64_t /*offset*/,
                     std::uint64_t /*count*/) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (point != sim::SeamPoint::TryLock || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        return 0;
    }
    if (writeOpenLocks.refused++ == 0 && !writeOpenLocks.replaceAt.empty()) {
        std::rename(writeOpenLocks.replaceWith.c_str(), writeOpenLocks.replaceAt.c_str());
    }
    return EBADF;
}

class LockNeedsAWriteOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        writeOpenLocks = WriteOpenLocks{};
        root.Write(kConfigPath, config);
    }

    HostRoot root;
    const std::string config = "REM boot configuration\r\nSET HELP=C:\\HELP;\r\n\x1A";
};

TEST_F(LockNeedsAWriteOpen, ARunLoadsStoresRegistersAndSweepsUp) {
    root.Write("classes.ini", "[Classes]\nDTFont=fonts\n");
    root.Write("drives/C/.xjnew-99999-0", "left by a killed run");
    InRoot inRoot(root);
    Hook hook(LockNeedsWriting);
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), 1u);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    EXPECT_EQ(std::string(loaded.text), config);
    loaded.text[0] = 'r';
    EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    EXPECT_EQ(root.Read(kConfigPath), "r" + config.substr(1));
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nDTFont=fonts\nXJDisk=xjdesk\n");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
    EXPECT_GE(writeOpenLocks.refused, 3); // the registry, the load, the store
}

TEST_F(LockNeedsAWriteOpen, TheLockTakenThereKeepsEveryOtherHolderOut) {
    const int other = ::open(PathIn(root, kConfigPath).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    InRoot inRoot(root);
    Hook hook(LockNeedsWriting);
    auto open = [](std::uint32_t& file) {
        std::uint32_t action = 0;
        return DosOpen("C:\\CONFIG.SYS", &file, &action, 0, FILE_NORMAL,
                       OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                       OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr);
    };
    std::uint32_t file = 0;
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open(file), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(::flock(other, LOCK_UN), 0);
    ASSERT_EQ(open(file), NO_ERROR);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::uint32_t second = 0;
    EXPECT_EQ(open(second), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Renamed over the name between the read-only open and the open for the lock: the file that
// is read is the one at the name, locked.
TEST_F(LockNeedsAWriteOpen, AFileReplacedBeforeTheWriteOpenIsOpenedAfresh) {
    const std::string theirs = "REM theirs\r\n\x1A";
    root.Write("drives/C/THEIRS.TMP", theirs);
    writeOpenLocks.replaceAt = PathIn(root, kConfigPath);
    writeOpenLocks.replaceWith = PathIn(root, "drives/C/THEIRS.TMP");
    InRoot inRoot(root);
    Hook hook(LockNeedsWriting);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    EXPECT_EQ(std::string(loaded.text), theirs);
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS");
}

// Another program's byte-range lock on an image drive, as a virtual machine takes on its disk,
// taken at the replace's first flush: after the holds were asked before the writes, before
// the entry is switched.
struct LateHold {
    struct stat image {};
    std::string path;
    int fd = -1;
};
LateHold lateHold;

int HoldAtTheFirstFlush(sim::SeamPoint point, int fd, std::uint64_t /*offset*/,
                        std::uint64_t /*count*/) {
    if (point != sim::SeamPoint::Sync || lateHold.fd >= 0 || !IsFile(fd, lateHold.image)) {
        return 0;
    }
    const int holder = ::open(lateHold.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 512;
    // An open-file-description lock: held against this process's own other opens too.
    if (holder >= 0 && ::fcntl(holder, F_OFD_SETLK, &range) == 0) {
        lateHold.fd = holder;
    } else if (holder >= 0) {
        ::close(holder);
    }
    return 0;
}

TEST(ImageHeldMidReplace, TheEntryIsNotSwitchedAndOnlyLostClustersAreLeft) {
    const std::string missing = ImageToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const HostRoot root;
    const std::string path = root.Dir() + "-image";
    const FatImage image(path, FatKind::Fat12);
    image.Put("CONFIG.SYS", kConfigBefore);
    root.Symlink(path, "drives/C");
    lateHold = LateHold{};
    lateHold.path = path;
    ASSERT_EQ(::stat(path.c_str(), &lateHold.image), 0);

    InRoot inRoot(root);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    loaded.text[0] = 'r';
    std::uint32_t rc = 0;
    {
        Hook hook(HoldAtTheFirstFlush);
        rc = StoreTextFile("C:\\CONFIG.SYS", &loaded.text);
    }
    const bool held = lateHold.fd >= 0;
    if (held) {
        ::close(lateHold.fd);
    }
    ASSERT_TRUE(held) << "the store never flushed the image";
    EXPECT_EQ(rc, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(image.Type("CONFIG.SYS"), kConfigBefore);
    const std::string said = image.Check();
    EXPECT_TRUE(OnlyLostClusters(said, image.OwnersOf())) << said;
    // The hold gone, the same store goes through: it was the hold that stopped it.
    EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    EXPECT_EQ(image.Type("CONFIG.SYS").substr(0, 4), "rEM ");
    std::remove(path.c_str());
}

// A running machine that starts on a container disk after the run found it free and before
// its engine starts to write: the engine is refused its write lock, and the disk is not
// written.
struct MachineStart {
    std::string path;
    int starts = 0;
    std::unique_ptr<EngineHolder> machine;
};
MachineStart machineStart;

int StartAMachineBeforeTheWriter(sim::SeamPoint point, int /*fd*/, std::uint64_t /*offset*/,
                                 std::uint64_t /*count*/) {
    // The engine that read started before the store: the first one the store starts writes.
    if (point == sim::SeamPoint::StartEngine && ++machineStart.starts == 1) {
        machineStart.machine = std::make_unique<EngineHolder>(machineStart.path, "qcow2");
    }
    return 0;
}

TEST(ContainerHeldAtTheWriter, IsNotWrittenAndTheSameStoreGoesThroughOnceItIsGone) {
    const std::string missing = ContainerToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const HostRoot root;
    const std::string raw = root.Dir() + "-volume";
    const std::string path = root.Dir() + "-disk.qcow2";
    {
        const FatImage image(raw, FatKind::Fat12);
        image.Put("CONFIG.SYS", kConfigBefore);
        ASSERT_TRUE(ConvertImage(raw, "raw", path, "qcow2"));
    }
    std::remove(raw.c_str());
    root.Symlink(path, "drives/C");
    machineStart = MachineStart{};
    machineStart.path = path;
    const std::string before = FatImage(path, FatImage::Existing{}).Bytes();

    InRoot inRoot(root);
    LoadedText loaded;
    ASSERT_EQ(LoadTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    loaded.text[0] = 'r';
    std::uint32_t rc = 0;
    {
        Hook hook(StartAMachineBeforeTheWriter);
        rc = StoreTextFile("C:\\CONFIG.SYS", &loaded.text);
    }
    ASSERT_TRUE(machineStart.machine != nullptr && machineStart.machine->Holding())
        << "no machine started before the writing engine";
    EXPECT_EQ(rc, ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(FatImage(path, FatImage::Existing{}).Bytes() == before) << "the disk was written";
    // The machine gone, the same store goes through: it was the machine that stopped it.
    machineStart.machine.reset();
    EXPECT_EQ(StoreTextFile("C:\\CONFIG.SYS", &loaded.text), NO_ERROR);
    // This process's writing engine still holds the disk: read beside it, sharing.
    const std::string converted = path + ".raw";
    std::string said;
    ASSERT_TRUE(RunTool(
        {FindTool("qemu-img"), "convert", "-U", "-f", "qcow2", "-O", "raw", path, converted},
        &said))
        << said;
    EXPECT_EQ(FatImage(converted, FatImage::Existing{}).Type("CONFIG.SYS").substr(0, 4), "rEM ");
    std::remove(converted.c_str());
    std::remove(path.c_str());
}

} // namespace
