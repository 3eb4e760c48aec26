// SPDX-License-Identifier: MIT
// Drives given as FAT image files, serviced in place: runs of the built programs on images made
// here with mkfs.fat and mtools, checked with tools that are not ours (mtype, mdir, fsck.fat)
// and against the same tree given as directories.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 20000;
// A run on an image is a few reads and writes: anything near this is a hang.
constexpr auto kTimeBound = std::chrono::seconds(10);

// Runs a built program in the root; the preview is given the root.
ChildEnd RunIn(const HostRoot& root, const char* program, std::string* output = nullptr) {
    return RunBuiltIn(root, program, output, kRunTimeoutMs);
}

ChildEnd RunXjmaint(const HostRoot& root) {
    return RunIn(root, XJMAINT_PATH);
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A CONFIG.SYS of several clusters on every kind here, whose SET HELP lacks the product.
std::string LongConfig() {
    std::string text = "REM boot configuration\r\n";
    for (int i = 0; text.size() < 5000; ++i) {
        text += "REM line " + std::to_string(i) + " of a long configuration file\r\n";
    }
    return text + "SET HELP=C:\\HELP;\r\nSET KEYS=ON\r\n";
}

// What a run makes of the same files given as directories.
std::string DirectoryResult(const std::string& config) {
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, config);
    EXPECT_EQ(root.RunProgram(), 0);
    return root.Read(kConfigPath).value_or("");
}

const char kLongName[] = "Notes about the boot.txt";
const char kLongNameBytes[] = "kept as it is\r\n";

struct Shape {
    const char* name;
    std::vector<FatKind> partitions; // empty: a bare volume of kind
    FatKind kind;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

const Shape kShapes[] = {
    {"Fat12Floppy", {}, FatKind::Fat12},
    {"Fat16", {}, FatKind::Fat16},
    {"Fat32", {}, FatKind::Fat32},
    // Drive C the first partition, drive D the second, both links to the one disk.
    {"DiskOfTwoPartitions", {FatKind::Fat16, FatKind::Fat12}, FatKind::Fat16},
};

class ImageDrive : public ::testing::TestWithParam<Shape> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        const Shape& shape = GetParam();
        path_ = root_.Dir() + "-image";
        image_ = shape.partitions.empty() ? std::make_unique<FatImage>(path_, shape.kind)
                                          : std::make_unique<FatImage>(path_, shape.partitions);
    }

    void TearDown() override {
        std::remove(path_.c_str());
    }

    bool Disk() const {
        return !GetParam().partitions.empty();
    }

    // The usual installation on the image: drive C the volume (or the first partition), the
    // module on drive D (a directory, or the disk's second partition). CONFIG.SYS is spread
    // over clusters apart from each other, with a long-named file beside it and a directory.
    void Install(const std::string& config) {
        const int c = Disk() ? 1 : 0;
        image_->Put("ZORLVL.INI", kLevelProfile, c);
        // Three one-cluster files, the first and last deleted: CONFIG.SYS takes their clusters
        // and one more, apart.
        const std::string cluster(image_->LayoutOf(c).clusterSize, 'x');
        for (const char* name : {"GAP1.TMP", "KEEP.TMP", "GAP2.TMP"}) {
            image_->Put(name, cluster, c);
        }
        image_->Delete("GAP1.TMP", c);
        image_->Delete("GAP2.TMP", c);
        ForgetNextFree(c);
        image_->Put("CONFIG.SYS", config, c);
        image_->Put(kLongName, kLongNameBytes, c);
        image_->Put("DOCS/README.TXT", "read me\r\n", c);
        if (Disk()) {
            image_->Put("ZEDUDA/NETLIB/XJGMDL10.DLL", "module", 2);
            root_.Write("host.ini", "[Partitions]\nD=2\n");
            root_.Symlink(path_, "drives/C");
            root_.Symlink(path_, "drives/D");
        } else {
            root_.Write(kModulePath, "module");
            root_.Symlink(path_, "drives/C");
        }
    }

    // mtools allocates from FAT32's next-free hint: unknown, it looks from the start, where
    // the gaps are.
    void ForgetNextFree(int partition) const {
        const FatImage::Layout layout = image_->LayoutOf(partition);
        if (layout.bits != 32) {
            return;
        }
        std::string bytes = image_->Bytes();
        const std::uint64_t sector = static_cast<unsigned char>(bytes[layout.base + 48]) |
                                     (static_cast<unsigned char>(bytes[layout.base + 49]) << 8);
        const std::uint64_t hint = layout.base + sector * layout.sectorSize + 492;
        bytes.replace(hint, 4, 4, '\xFF');
        image_->SetBytes(bytes);
    }

    int ConfigPartition() const {
        return Disk() ? 1 : 0;
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(ImageDrive, ARunEditsConfigSysInPlaceAsOnADirectoryAndNothingElse) {
    const std::string config = LongConfig();
    Install(config);
    const int c = ConfigPartition();
    const std::vector<std::uint32_t> before = image_->Clusters("CONFIG.SYS", c);
    ASSERT_GE(before.size(), 3u);
    ASSERT_NE(before[1], before[0] + 1) << "CONFIG.SYS is meant to be fragmented";
    // Bytes 20 and 21 of the entry belong to another system on FAT12 and FAT16.
    const bool fat32 = image_->LayoutOf(c).bits == 32;
    const std::uint64_t entry = image_->EntryOffset("CONFIG  SYS", c);
    ASSERT_NE(entry, 0u);
    std::string bytes = image_->Bytes();
    if (!fat32) {
        bytes[entry + 20] = 0x34;
        bytes[entry + 21] = 0x12;
        image_->SetBytes(bytes);
    }
    const std::string entryBefore = image_->Bytes().substr(entry, 32);
    const std::string longEntryBefore = image_->Bytes().substr(entry + 32, 32 * 3);
    const std::string listingBefore = image_->Dir("", c);
    const std::uint64_t sizeBefore = StatOf(path_).st_size;

    const ChildEnd end = RunXjmaint(root_);
    ASSERT_TRUE(end.Status(0)) << end.Describe();

    EXPECT_EQ(image_->Type("CONFIG.SYS", c), DirectoryResult(config));
    EXPECT_EQ(root_.Read("classes.ini"), kProductRegistry);
    EXPECT_EQ(image_->Check(c), "");
    if (Disk()) {
        EXPECT_EQ(image_->Check(2), "");
    }
    EXPECT_EQ(static_cast<std::uint64_t>(StatOf(path_).st_size), sizeBefore);
    // The other files, their entries and the long name beside CONFIG.SYS are as they were.
    EXPECT_EQ(image_->Type("ZORLVL.INI", c), kLevelProfile);
    EXPECT_EQ(image_->Type(kLongName, c), kLongNameBytes);
    EXPECT_EQ(image_->Type("DOCS/README.TXT", c), "read me\r\n");
    EXPECT_EQ(image_->Bytes().substr(entry + 32, 32 * 3), longEntryBefore);
    std::istringstream was(listingBefore);
    std::istringstream now(image_->Dir("", c));
    for (std::string a, b; std::getline(was, a) && std::getline(now, b);) {
        // Only CONFIG.SYS's line, and the totals, may change.
        if (a.rfind("CONFIG   SYS", 0) != 0 && a.find(" bytes") == std::string::npos) {
            EXPECT_EQ(b, a);
        }
    }
    // The entry: name, attributes, creation time, last access, and on FAT12 and FAT16 bytes
    // 20-21 as they were; the start, time, date and size are the new file's.
    const std::string entryAfter = image_->Bytes().substr(entry, 32);
    EXPECT_EQ(entryAfter.substr(0, fat32 ? 20 : 22), entryBefore.substr(0, fat32 ? 20 : 22));
    EXPECT_NE(entryAfter.substr(26, 2), entryBefore.substr(26, 2));
    EXPECT_NE(image_->Clusters("CONFIG.SYS", c), before);

    // Up to date: nothing is written at all.
    const std::string imageAfter = image_->Bytes();
    const struct stat statAfter = StatOf(path_);
    const ChildEnd again = RunXjmaint(root_);
    EXPECT_TRUE(again.Status(0)) << again.Describe();
    EXPECT_EQ(image_->Bytes(), imageAfter);
    EXPECT_TRUE(SameTimes(StatOf(path_), statAfter));
}

TEST_P(ImageDrive, ThePreviewShowsTheEditAndLeavesTheImageAsItIs) {
    Install(LongConfig());
    const std::string bytes = image_->Bytes();
    const struct stat before = StatOf(path_);
    std::string output;
    const ChildEnd end = RunIn(root_, XJMAINT_PREVIEW_PATH, &output);
    EXPECT_TRUE(end.Status(1)) << end.Describe() << "\n" << output;
    // Inside the image, in words that no path on disk has, and never as a path on disk.
    EXPECT_NE(output.find("+++ \\CONFIG.SYS in the image drives/C (after a run)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("C:\\ZORLVL.INI  (\\ZORLVL.INI in the image drives/C)"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("drives/C/"), std::string::npos) << output;
    // Each drive's source: the image file, and the partition and volume where it is a disk.
    const std::string image = "drives/C -> " + path_ + ": an image file";
    const std::string volume =
        "FAT" + std::string(NameOf(GetParam().kind)).substr(3) + " volume with clusters of " +
        std::to_string(image_->LayoutOf(Disk() ? 1 : 0).clusterSize) + " bytes, clean\n";
    EXPECT_NE(output.find("\nDrive C:          " + image +
                          (Disk() ? ", partition 1 (type 0x06, " : ", a whole ")),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(volume), std::string::npos) << output;
    EXPECT_NE(output.find(Disk() ? "\nDrive D:          drives/D -> " + path_ +
                                       ": an image file, partition 2 (type 0x01, "
                                 : std::string("\nDrive D:          drives/D: a directory\n")),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("+SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;"), std::string::npos) << output;
    EXPECT_NE(output.find("found"), std::string::npos) << output;
    EXPECT_EQ(image_->Bytes(), bytes);
    EXPECT_TRUE(SameTimes(StatOf(path_), before));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ImageDrive, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.name);
                         });

// Two host roots whose drive C is each a partition of one disk: each run waits for the other's
// lock on the image, within its budget, instead of failing.
TEST(OneDiskTwoRoots, RunsSideBySideTakeTurnsAndBothEdit) {
    const std::string missing = ImageToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const HostRoot first;
    const HostRoot second;
    const std::string path = first.Dir() + "-disk";
    const FatImage disk(path, {FatKind::Fat16, FatKind::Fat12});
    const HostRoot* roots[] = {&first, &second};
    for (int partition = 1; partition <= 2; ++partition) {
        const HostRoot& root = *roots[partition - 1];
        disk.Put("ZORLVL.INI", kLevelProfile, partition);
        disk.Put("CONFIG.SYS", kConfigBefore, partition);
        root.Write("host.ini", "[Partitions]\nC=" + std::to_string(partition) + "\n");
        root.Symlink(path, "drives/C");
        root.Write(kModulePath, "module");
    }
    const std::string before = disk.Bytes();
    // Every round starts from the same disk, so that both runs write.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        disk.SetBytes(before);
        pid_t pids[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args;
            if (Emulated()) {
                args.emplace_back(XJMAINT_EMULATOR);
            }
            args.emplace_back(XJMAINT_PATH);
            pids[i] = StartCommand(args, roots[i]->Dir());
        }
        for (int i = 0; i < 2; ++i) {
            const ChildEnd end = WaitChild(pids[i], kRunTimeoutMs, true);
            EXPECT_TRUE(end.Status(0))
                << "round " << round << ", root " << i + 1 << ": " << end.Describe();
        }
        for (int partition = 1; partition <= 2; ++partition) {
            EXPECT_EQ(disk.Type("CONFIG.SYS", partition), kConfigAfter)
                << "round " << round << ", partition " << partition;
        }
        if (HasFailure()) {
            break;
        }
    }
    // Each round writes both partitions afresh: the last one's shows what they all leave.
    EXPECT_EQ(disk.Check(1), "");
    EXPECT_EQ(disk.Check(2), "");
    std::remove(path.c_str());
}

// A floppy image on drive C, the module on a directory drive D.
class FloppyDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-image";
        image_ = std::make_unique<FatImage>(path_, FatKind::Fat12);
        image_->Put("ZORLVL.INI", kLevelProfile);
        image_->Put("CONFIG.SYS", kConfigBefore);
        root_.Write(kModulePath, "module");
        root_.Symlink(path_, "drives/C");
    }

    void TearDown() override {
        std::remove(path_.c_str());
    }

    // Runs xjmaint, expecting status, the image unchanged byte for byte, within the bound.
    void ExpectRefused(int status) {
        const std::string bytes = image_->Bytes();
        const auto start = std::chrono::steady_clock::now();
        const ChildEnd end = RunXjmaint(root_);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeBound);
        EXPECT_TRUE(end.Status(status)) << end.Describe();
        EXPECT_EQ(image_->Bytes(), bytes);
    }

    // The preview, which takes no lock, foresees the run's refusal, names the image and who
    // holds it as holder says, and writes nothing.
    void ExpectThePreviewSeesTheHold(const std::string& holder) {
        const std::string bytes = image_->Bytes();
        std::string output;
        const ChildEnd preview = RunIn(root_, XJMAINT_PREVIEW_PATH, &output);
        EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find("A run would exit  30: the image drives/C, which holds CONFIG.SYS, "
                              "is " +
                              holder + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(image_->Bytes(), bytes);
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

TEST_F(FloppyDrive, AVolumeTooFullForTheNewContentIsLeftByteForByte) {
    // Every free cluster taken: the new CONFIG.SYS needs one of its own beside the old.
    ASSERT_NO_FATAL_FAILURE(image_->FillFreeSpace("FILLER.BIN"));
    ExpectRefused(29);
    EXPECT_EQ(image_->Type("CONFIG.SYS"), kConfigBefore);
    // The preview foresees it, writing nothing either.
    const std::string bytes = image_->Bytes();
    std::string output;
    const ChildEnd preview = RunIn(root_, XJMAINT_PREVIEW_PATH, &output);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    // Foreseen once, and said so: nothing after it calls a full volume unforeseen.
    EXPECT_NE(output.find("A run would exit  29: the image's volume has too little free space "
                          "for the new CONFIG.SYS\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("CONFIG.SYS: a full disk"), std::string::npos) << output;
    EXPECT_EQ(output.find("could not be written back"), std::string::npos) << output;
    EXPECT_EQ(image_->Bytes(), bytes);
}

// A diff of a file inside an image names a path that patch(1) cannot edit: refused, and said
// why and what to do instead, with no diff written.
TEST_F(FloppyDrive, APatchOfAFileInAnImageIsRefused) {
    std::vector<std::string> args;
    if (Emulated()) {
        args.emplace_back(XJMAINT_EMULATOR);
    }
    args.insert(args.end(), {XJMAINT_PREVIEW_PATH, "--patch", root_.Dir()});
    const std::string log = root_.Dir() + "-patch";
    const std::string bytes = image_->Bytes();
    const ChildEnd end = RunCommand(args, kRunTimeoutMs, root_.Dir(), log);
    std::ifstream in(log, std::ios::binary);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(log.c_str());
    EXPECT_TRUE(end.Status(2)) << end.Describe() << "\n" << said;
    EXPECT_NE(said.find("--patch: \\CONFIG.SYS in the image drives/C: patch(1) edits files, not "
                        "what an image file holds: run xjmaint"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("+++"), std::string::npos) << said;
    EXPECT_EQ(image_->Bytes(), bytes);
    EXPECT_FALSE(root_.Exists("classes.ini"));
}

// An image that the user may not write, reached through the drive's link, which anyone may
// write as far as the link itself goes: refused as a read-only CONFIG.SYS is, and foreseen.
TEST_F(FloppyDrive, AnImageTheUserMayNotWriteIsNotWritten) {
    SKIP_UNLESS_ROOT("run as a user who may not write the image");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0); // the owner, root, may write it
    for (const char* dir :
         {"", "/drives", "/drives/D", "/drives/D/ZEDUDA", "/drives/D/ZEDUDA/NETLIB"}) {
        ASSERT_EQ(::chown((root_.Dir() + dir).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string bytes = image_->Bytes();
    const std::vector<std::string> asNobody = {
        "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    const auto run = [&](const char* program, bool preview) {
        std::vector<std::string> args = asNobody;
        if (Emulated()) {
            args.emplace_back(XJMAINT_EMULATOR);
        }
        args.push_back(RunnableByAnyone(program));
        if (preview) {
            args.push_back(root_.Dir());
        }
        return RunCommand(args, kRunTimeoutMs, root_.Dir());
    };
    const ChildEnd preview = run(XJMAINT_PREVIEW_PATH, true);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe();
    const ChildEnd end = run(XJMAINT_PATH, false);
    EXPECT_TRUE(end.Status(30)) << end.Describe();
    EXPECT_EQ(image_->Bytes(), bytes);
}

TEST_F(FloppyDrive, AReadOnlyConfigSysIsNotRead) {
    image_->SetAttribute("CONFIG.SYS", "+r");
    ExpectRefused(30);
}

// The image file itself refusing a write, as a directory drive's CONFIG.SYS would: for root
// too, and the preview foresees it.
struct Protection {
    const char* name;
    unsigned mode;
    const char* attribute; // for chattr, or "" for none
};

void PrintTo(const Protection& protection, std::ostream* os) {
    *os << protection.name;
}

class ProtectedImage : public FloppyDrive, public ::testing::WithParamInterface<Protection> {
  protected:
    void TearDown() override {
        if (*GetParam().attribute != '\0') {
            EXPECT_TRUE(RunTool({"chattr", "-i", "-a", path_}));
        }
        FloppyDrive::TearDown();
    }
};

TEST_P(ProtectedImage, IsNotWrittenAndThePreviewForeseesIt) {
    const Protection& protection = GetParam();
    if (*protection.attribute != '\0') {
        SKIP_UNLESS_ROOT("set a file's attributes");
    }
    ASSERT_EQ(::chmod(path_.c_str(), protection.mode), 0);
    if (*protection.attribute != '\0') {
        std::string said;
        if (!RunTool({"chattr", protection.attribute, path_}, &said)) {
            GTEST_SKIP() << "the file system keeps no such attribute: " << said;
        }
    }
    ExpectRefused(30);
    const std::string bytes = image_->Bytes();
    std::string output;
    const ChildEnd preview = RunIn(root_, XJMAINT_PREVIEW_PATH, &output);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("A run would exit  30"), std::string::npos) << output;
    EXPECT_EQ(image_->Bytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Protections, ProtectedImage,
                         ::testing::Values(Protection{"OwnerWriteBitClear", 0444, ""},
                                           Protection{"Immutable", 0644, "+i"},
                                           Protection{"AppendOnly", 0644, "+a"}),
                         [](const ::testing::TestParamInfo<Protection>& info) {
                             return std::string(info.param.name);
                         });

// Bad images, each a damage done to a good one: refused, never followed, never written, in
// time. The same image undamaged is serviced, so that the refusal is the damage's.
struct Damage {
    const char* name;
    FatKind kind;
    int status;     // of the run: 0 where the drive or the module cannot be read
    bool installed; // the installation is found (and the registry written) all the same
    void (*apply)(const FatImage& image);
};

void PrintTo(const Damage& damage, std::ostream* os) {
    *os << damage.name;
}

void Patch(const FatImage& image, std::uint64_t at, std::initializer_list<unsigned> bytes) {
    std::string all = image.Bytes();
    for (unsigned b : bytes) {
        all[at++] = static_cast<char>(b);
    }
    image.SetBytes(all);
}

const Damage kDamages[] = {
    {"Truncated", FatKind::Fat16, 0, false,
     [](const FatImage& image) {
         ASSERT_EQ(::truncate(image.Path().c_str(), static_cast<off_t>(image.Size() / 2)), 0);
     }},
    {"NotAFatVolume", FatKind::Fat12, 0, false,
     [](const FatImage& image) {
         Patch(image, 0, {'n', 'o', 't', ' ', 'F', 'A', 'T'});
     }},
    {"BytesPerSectorZero", FatKind::Fat12, 0, false,
     [](const FatImage& image) {
         Patch(image, 11, {0, 0});
     }},
    {"BytesPerSectorNotAPowerOfTwo", FatKind::Fat12, 0, false,
     [](const FatImage& image) {
         Patch(image, 11, {0x00, 0x03});
     }},
    {"NoFat", FatKind::Fat12, 0, false, [](const FatImage& image) { Patch(image, 16, {0}); }},
    {"ClustersBeyondTheImage", FatKind::Fat12, 0, false,
     [](const FatImage& image) {
         Patch(image, 19, {0xFF, 0xFF});
     }},
    {"DirtyTable", FatKind::Fat16, 0, false,
     [](const FatImage& image) { image.SetFatEntry(0, 1, 0x7FFF); }},
    {"DirtyBootSector", FatKind::Fat12, 0, false,
     [](const FatImage& image) { Patch(image, 37, {0x01}); }},
    {"ChainLoops", FatKind::Fat12, 30, true,
     [](const FatImage& image) {
         const auto chain = image.Clusters("CONFIG.SYS");
         image.SetFatEntry(0, chain[2], chain[0]);
     }},
    // Back to its second cluster from the one before its last: the file's count of clusters
    // ends the walk on a cluster met before.
    {"ChainLoopsAtItsLastCluster", FatKind::Fat12, 30, true,
     [](const FatImage& image) {
         const auto chain = image.Clusters("CONFIG.SYS");
         image.SetFatEntry(0, chain[chain.size() - 2], chain[1]);
     }},
    // Its last cluster's entry leads back to its first, not to the end: the file reads whole,
    // and the replace's walk of the whole chain, which would free it, goes round.
    {"ChainLoopsPastItsEnd", FatKind::Fat12, 29, true,
     [](const FatImage& image) {
         const auto chain = image.Clusters("CONFIG.SYS");
         image.SetFatEntry(0, chain.back(), chain.front());
     }},
    {"ChainLeavesTheVolume", FatKind::Fat12, 30, true,
     [](const FatImage& image) { image.SetFatEntry(0, image.Clusters("CONFIG.SYS")[1], 0xFF0); }},
    {"ChainShorterThanItsFile", FatKind::Fat12, 30, true,
     [](const FatImage& image) { image.SetFatEntry(0, image.Clusters("CONFIG.SYS")[2], 0xFFF); }},
    {"DirectoryLoops", FatKind::Fat12, 0, false,
     [](const FatImage& image) {
         const auto chain = image.Clusters("ZEDUDA");
         image.SetFatEntry(0, chain[0], chain[0]);
     }},
};

class BadImage : public ::testing::TestWithParam<Damage> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-image";
        image_ = std::make_unique<FatImage>(path_, GetParam().kind);
        image_->Put("ZORLVL.INI", kLevelProfile);
        image_->Put("CONFIG.SYS", LongConfig());
        // The module's directory fills its first cluster, so that the module's own directory
        // is found only in its second.
        image_->Fill("ZEDUDA", static_cast<int>(image_->LayoutOf().clusterSize / 32));
        image_->Put("ZEDUDA/NETLIB/XJGMDL10.DLL", "module");
        ASSERT_GE(image_->Clusters("ZEDUDA").size(), 2u);
        // Both drives on the one volume.
        root_.Symlink(path_, "drives/C");
        root_.Symlink(path_, "drives/D");
    }

    void TearDown() override {
        std::remove(path_.c_str());
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(BadImage, IsRefusedInTimeAndNotWritten) {
    const Damage& damage = GetParam();
    const std::string good = image_->Bytes();
    damage.apply(*image_);
    const std::string bad = image_->Bytes();
    ASSERT_NE(bad, good);

    const auto start = std::chrono::steady_clock::now();
    const ChildEnd end = RunXjmaint(root_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeBound);
    EXPECT_TRUE(end.Status(damage.status)) << end.Describe();
    EXPECT_EQ(image_->Bytes(), bad);
    EXPECT_EQ(root_.Exists("classes.ini"), damage.installed);
    std::string output;
    const ChildEnd preview = RunIn(root_, XJMAINT_PREVIEW_PATH, &output);
    EXPECT_TRUE(preview.exited && preview.code != 2) << preview.Describe() << "\n" << output;
    // A damaged chain is named as damage, not as a read error.
    if (damage.status == 30) {
        EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
        EXPECT_NE(output.find("A run would exit  30: the image is damaged: the chain of clusters "
                              "of CONFIG.SYS"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(image_->Bytes(), bad);

    // Undamaged, the same image is serviced.
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    image_->SetBytes(good);
    const ChildEnd control = RunXjmaint(root_);
    EXPECT_TRUE(control.Status(0)) << control.Describe();
    EXPECT_NE(image_->Type("CONFIG.SYS").find("D:\\ZEDUDA\\NETPROG"), std::string::npos);
    EXPECT_EQ(image_->Check(), "");
}

INSTANTIATE_TEST_SUITE_P(Damages, BadImage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return std::string(info.param.name);
                         });

// FAT32's free-cluster count and next-free hint, as FSInfo says them before a run.
struct Hints {
    const char* name;
    std::uint32_t free; // the count, or kSaysTrue for the true one
    std::uint32_t next; // the hint, or kSaysTrue for a free cluster
    static constexpr std::uint32_t kSaysTrue = 0xFFFFFFFE;
};

void PrintTo(const Hints& hints, std::ostream* os) {
    *os << hints.name;
}

class FreeClusterHints : public ::testing::TestWithParam<Hints> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        path_ = root_.Dir() + "-image";
        image_ = std::make_unique<FatImage>(path_, FatKind::Fat32);
        image_->Put("ZORLVL.INI", kLevelProfile);
        image_->Put("CONFIG.SYS", LongConfig());
        root_.Write(kModulePath, "module");
        root_.Symlink(path_, "drives/C");
        const FatImage::Layout l = image_->LayoutOf();
        const std::string boot = image_->Bytes().substr(0, 512);
        info_ = (static_cast<unsigned char>(boot[48]) | static_cast<unsigned char>(boot[49]) << 8) *
                std::uint64_t{l.sectorSize};
    }

    void TearDown() override {
        std::remove(path_.c_str());
    }

    std::uint32_t InfoField(std::size_t at) const {
        const std::string bytes = image_->Bytes().substr(info_ + at, 4);
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        }
        return value;
    }

    void SetInfoField(std::size_t at, std::uint32_t value) const {
        std::string bytes = image_->Bytes();
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[info_ + at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        image_->SetBytes(bytes);
    }

    // The clusters that the table says are free.
    std::set<std::uint32_t> FreeClusters() const {
        const FatImage::Layout l = image_->LayoutOf();
        const std::uint32_t last =
            static_cast<std::uint32_t>((image_->Size() - l.dataStart) / l.clusterSize + 1);
        std::set<std::uint32_t> free;
        for (std::uint32_t c = 2; c <= last; ++c) {
            if (image_->FatEntry(0, 0, c) == 0) {
                free.insert(c);
            }
        }
        return free;
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
    std::uint64_t info_ = 0;
};

constexpr std::size_t kInfoFree = 488;
constexpr std::size_t kInfoNext = 492;

// Whatever the hints said before, a completed run leaves them true, so that fsck.fat -n has
// nothing to say: not even that the free count is unknown.
TEST_P(FreeClusterHints, AreTrueAfterARunAndTheCheckerSaysNothing) {
    const Hints& hints = GetParam();
    if (hints.free != Hints::kSaysTrue) {
        SetInfoField(kInfoFree, hints.free);
    }
    if (hints.next != Hints::kSaysTrue) {
        SetInfoField(kInfoNext, hints.next);
    }
    const ChildEnd end = RunXjmaint(root_);
    ASSERT_TRUE(end.Status(0)) << end.Describe();
    ASSERT_EQ(image_->Type("CONFIG.SYS"), DirectoryResult(LongConfig()));

    EXPECT_EQ(image_->Check(), "");
    const std::set<std::uint32_t> free = FreeClusters();
    EXPECT_EQ(InfoField(kInfoFree), free.size());
    EXPECT_EQ(free.count(InfoField(kInfoNext)), 1u) << "the next-free hint names a used cluster";
}

INSTANTIATE_TEST_SUITE_P(
    Fat32, FreeClusterHints,
    ::testing::Values(Hints{"True", Hints::kSaysTrue, Hints::kSaysTrue},
                      Hints{"Unknown", 0xFFFFFFFF, 0xFFFFFFFF},
                      // Another system's count that went wrong, and a hint at a used cluster.
                      Hints{"Wrong", 1234, 2}),
    [](const ::testing::TestParamInfo<Hints>& info) { return std::string(info.param.name); });

// A FAT32 volume of 16 M clusters of one sector, made by hand in a sparse file: only the
// boot sector, FSInfo, the table's first entries and four clusters hold bytes. The root is
// cluster 2, full of deleted entries; its table entry says what follows it. ZORLVL.INI and
// CONFIG.SYS are in cluster 3, their bytes in clusters 4 and 5.
class HugeVolume {
  public:
    static constexpr std::uint32_t kSector = 512;
    static constexpr std::uint32_t kClusters = 16 * 1024 * 1024;
    static constexpr std::uint32_t kReserved = 32;
    static constexpr std::uint32_t kTableSectors = ((kClusters + 2) * 4 + kSector - 1) / kSector;
    static constexpr std::uint32_t kDataSector = kReserved + 2 * kTableSectors;

    HugeVolume(const std::string& path, std::uint32_t rootNext) : path_(path) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::ftruncate(fd, off_t{kDataSector + kClusters} * kSector), 0);
        ::close(fd);

        std::string boot(kSector, '\0');
        Put(boot, 0, {0xEB, 0x58, 0x90});
        boot.replace(3, 8, "XJTEST  ");
        Le(boot, 11, kSector, 2);
        boot[13] = 1; // sectors per cluster
        Le(boot, 14, kReserved, 2);
        boot[16] = 2; // table copies
        boot[21] = static_cast<char>(0xF8);
        Le(boot, 32, kDataSector + kClusters, 4);
        Le(boot, 36, kTableSectors, 4);
        Le(boot, 44, 2, 4); // the root's cluster
        Le(boot, 48, 1, 2); // FSInfo's sector
        boot[66] = 0x29;
        boot.replace(71, 11, "NO NAME    ");
        boot.replace(82, 8, "FAT32   ");
        Put(boot, 510, {0x55, 0xAA});
        Write(0, boot);

        std::string info(kSector, '\0');
        Le(info, 0, 0x41615252, 4);
        Le(info, 484, 0x61417272, 4);
        Le(info, 488, kClusters - 4, 4);
        Le(info, 492, 6, 4);
        Le(info, 508, 0xAA550000, 4);
        Write(kSector, info);

        // Entry 1 says the volume was cleanly unmounted.
        const std::uint32_t entries[] = {0x0FFFFFF8, 0x0FFFFFFF, rootNext,
                                         0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF};
        std::string table(sizeof entries, '\0');
        for (std::size_t i = 0; i < std::size(entries); ++i) {
            Le(table, 4 * i, entries[i], 4);
        }
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            Write(std::uint64_t{kReserved + copy * kTableSectors} * kSector, table);
        }

        std::string root(kSector, '\0');
        for (std::uint32_t at = 0; at < kSector; at += 32) {
            root.replace(at, 11, "\xE5OLD    TMP");
            root[at + 11] = 0x20;
        }
        Write(Cluster(2), root);
        std::string dir(kSector, '\0');
        AddEntry(dir, 0, "ZORLVL  INI", 4, sizeof kLevelProfile - 1);
        AddEntry(dir, 32, "CONFIG  SYS", 5, static_cast<std::uint32_t>(kConfigBefore.size()));
        Write(Cluster(3), dir);
        Write(Cluster(4), kLevelProfile);
        Write(Cluster(5), kConfigBefore);
    }

    // Sets the root cluster's entry in both copies of the table.
    void SetRootNext(std::uint32_t next) const {
        std::string value(4, '\0');
        Le(value, 0, next, 4);
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            Write(std::uint64_t{kReserved + copy * kTableSectors} * kSector + 8, value);
        }
    }

    // The bytes of the file where it has any, by offset: with its size and times, what a
    // write anywhere would change, read without reading the holes' gigabytes.
    std::string Written() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        std::string all;
        for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0;
             data = ::lseek(fd, data, SEEK_DATA)) {
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            std::string bytes(static_cast<std::size_t>(hole - data), '\0');
            EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), data),
                      static_cast<ssize_t>(bytes.size()));
            all += std::to_string(data) + ":" + bytes;
            data = hole;
        }
        ::close(fd);
        return all;
    }

    // Whether the file takes little room: a file system without holes would have written
    // every byte.
    bool Sparse() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 && st.st_blocks * 512 < 64 * 1024 * 1024;
    }

  private:
    static void Put(std::string& bytes, std::size_t at, std::initializer_list<unsigned> values) {
        for (const unsigned v : values) {
            bytes[at++] = static_cast<char>(v);
        }
    }
    static void Le(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
    static void AddEntry(std::string& dir, std::size_t at, const char* name, std::uint32_t start,
                         std::uint32_t size) {
        dir.replace(at, 11, name);
        dir[at + 11] = 0x20;
        Le(dir, at + 20, start >> 16, 2);
        Le(dir, at + 24, (1 << 5) | 1, 2); // 1980-01-01
        Le(dir, at + 26, start & 0xFFFF, 2);
        Le(dir, at + 28, size, 4);
    }
    static std::uint64_t Cluster(std::uint32_t cluster) {
        return (std::uint64_t{kDataSector} + cluster - 2) * kSector;
    }
    void Write(std::uint64_t at, const std::string& bytes) const {
        std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << path_ << " at " << at;
    }

    std::string path_;
};

// A walk of a root directory that loops must not take a step per cluster of the volume: on
// 16 M clusters that is minutes.
TEST(HugeVolumeImage, ARootDirectoryThatLoopsIsRefusedInTime) {
    HostRoot root;
    const std::string path = root.Dir() + "-image";
    const HugeVolume volume(path, 2);
    if (!volume.Sparse()) {
        std::remove(path.c_str());
        GTEST_SKIP() << "the file system of " << path << " keeps no holes in a file";
    }
    root.Write(kModulePath, "module");
    root.Symlink(path, "drives/C");
    const std::string bad = volume.Written();
    const struct stat before = StatOf(path);

    auto start = std::chrono::steady_clock::now();
    const ChildEnd end = RunXjmaint(root);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeBound);
    EXPECT_TRUE(end.Status(0)) << end.Describe();
    EXPECT_FALSE(root.Exists("classes.ini"));
    EXPECT_EQ(volume.Written(), bad);
    EXPECT_TRUE(SameTimes(StatOf(path), before));

    std::string output;
    start = std::chrono::steady_clock::now();
    const ChildEnd preview = RunIn(root, XJMAINT_PREVIEW_PATH, &output);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeBound);
    EXPECT_TRUE(preview.Status(0)) << preview.Describe() << "\n" << output;
    EXPECT_EQ(volume.Written(), bad);
    EXPECT_TRUE(SameTimes(StatOf(path), before));

    // The root going on to cluster 3 instead, the same volume is serviced: the refusal was
    // the loop's.
    volume.SetRootNext(3);
    const ChildEnd control = RunXjmaint(root);
    EXPECT_TRUE(control.Status(0)) << control.Describe();
    EXPECT_EQ(root.Read("classes.ini"), kProductRegistry);
    EXPECT_NE(volume.Written(), bad);
    std::remove(path.c_str());
}

// Another process holding the image as a virtual machine would.
enum class Hold {
    Flock,
    PosixRange,
    OpenFileRange,
};

void PrintTo(Hold hold, std::ostream* os) {
    *os << (hold == Hold::Flock ? "Flock" : hold == Hold::PosixRange ? "PosixRange" : "OfdRange");
}

class Holder {
  public:
    Holder(const std::string& path, Hold hold) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock range {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = 4096;
            range.l_len = 512;
            const bool held =
                fd >= 0 && (hold == Hold::Flock        ? ::flock(fd, LOCK_SH) == 0
                            : hold == Hold::PosixRange ? ::fcntl(fd, F_SETLK, &range) == 0
                                                       : ::fcntl(fd, F_OFD_SETLK, &range) == 0);
            const char answer = held ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 'n';
        holding_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool Holding() const {
        return holding_;
    }
    pid_t Pid() const {
        return pid_;
    }

  private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

class HeldImage : public FloppyDrive, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldImage, IsNotWrittenAndThePreviewSaysSoWithoutALock) {
    Holder holder(path_, GetParam());
    ASSERT_TRUE(holder.Holding());
    ExpectRefused(30);
    const struct stat before = StatOf(path_);
    const std::string process = "(process " + std::to_string(holder.Pid()) + ")";
    ExpectThePreviewSeesTheHold(GetParam() == Hold::Flock ? "held by another program " + process
                                : GetParam() == Hold::PosixRange
                                    ? "held by another program, by a lock on a range of it " +
                                          process
                                    : "held by another program, by a lock of an open file, "
                                      "which names no process: an emulator running a virtual "
                                      "machine on it takes such locks");
    EXPECT_TRUE(SameTimes(StatOf(path_), before));
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldImage,
                         ::testing::Values(Hold::Flock, Hold::PosixRange, Hold::OpenFileRange));

// A loop device attached read-only to a file, detached when it goes however the test ends.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& file) {
        attached_ = RunTool({"losetup", "--find", "--show", "--read-only", file}, &device_,
                            kLoopToolTimeoutMs);
        device_.erase(device_.find_last_not_of('\n') + 1);
    }
    ~LoopDevice() {
        if (attached_) {
            EXPECT_TRUE(RunTool({"losetup", "--detach", device_}, nullptr, kLoopToolTimeoutMs))
                << device_;
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool Attached() const {
        return attached_;
    }
    // The device, or what losetup said when it could not attach one.
    const std::string& Device() const {
        return device_;
    }

  private:
    static constexpr int kLoopToolTimeoutMs = 10000;
    std::string device_;
    bool attached_ = false;
};

TEST_F(FloppyDrive, AnImageThatBacksALoopDeviceIsNotWritten) {
    SKIP_UNLESS_ROOT("attach a loop device");
    const LoopDevice loop(path_);
    if (!loop.Attached()) {
        GTEST_SKIP() << "no loop device could be attached: " << loop.Device();
    }
    ExpectRefused(30);
}

// Without the kernel's table of block devices (no /proc in the run's mount namespace), every
// loop device is asked.
TEST_F(FloppyDrive, AnImageThatBacksALoopDeviceIsNotWrittenWhereProcIsNotMounted) {
    SKIP_UNLESS_ROOT("attach a loop device, and mount over /proc in a mount namespace");
    if (FindTool("unshare").empty() || Emulated() || Sanitized()) {
        GTEST_SKIP() << "no unshare, or a run whose emulator or sanitizer needs /proc itself";
    }
    const LoopDevice loop(path_);
    if (!loop.Attached()) {
        GTEST_SKIP() << "no loop device could be attached: " << loop.Device();
    }
    const std::string bytes = image_->Bytes();
    constexpr int kNoMount = 77; // what the shell exits with when /proc stays
    const std::string hide = "mount -t tmpfs none /proc && test ! -e /proc/partitions";
    const std::string script = "{ " + hide + "; } || exit " + std::to_string(kNoMount) + "; cd " +
                               root_.Dir() + " && exec " + XJMAINT_PATH;
    const ChildEnd end = RunCommand({"unshare", "-m", "sh", "-c", script}, kRunTimeoutMs);
    if (end.Status(kNoMount)) {
        GTEST_SKIP() << "/proc could not be mounted over in a mount namespace";
    }
    EXPECT_TRUE(end.Status(30)) << end.Describe();
    EXPECT_EQ(image_->Bytes(), bytes);
}

// The loop table names the file by the link it was attached through, now "<link> (deleted)":
// only the device's own account of its file (device and inode) finds the image.
TEST_F(FloppyDrive, AnImageBehindALoopDeviceAttachedThroughARemovedLinkIsNotWritten) {
    SKIP_UNLESS_ROOT("attach a loop device");
    const std::string link = path_ + "-link";
    ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
    const LoopDevice loop(link);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    if (!loop.Attached()) {
        GTEST_SKIP() << "no loop device could be attached: " << loop.Device();
    }
    ExpectRefused(30);
    ExpectThePreviewSeesTheHold("in use by the loop device " + loop.Device() +
                                ", which a mount or a virtual machine may be using");
}

} // namespace
