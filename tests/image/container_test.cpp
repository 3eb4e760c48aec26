// SPDX-License-Identifier: MIT
// Drives whose disk a virtual machine keeps in a container format, made from FAT images with the
// emulator's own tools and served in place through the block engine. For every format a run
// leaves the container as the same run leaves a raw disk (converted back, but for the entry's
// write time), the container checks clean, an up-to-date run writes nothing, and the preview
// sees it; a disk that another engine holds, as a running machine does, is never written; and
// a disk that names other files is served only where each is a regular file beside it.
#include "support/child_process.h"
#include "support/container.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 60000;

struct Format {
    const char* name;
    const char* format;  // as qemu-img names it
    const char* options; // qemu-img convert's -o
    const char* words;   // as the preview names it
    bool disk = false;   // an MBR disk of two partitions, C and D, else a bare volume C
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

const Format kFormats[] = {
    {"Qcow2", "qcow2", "", "qcow2"},
    {"VdiDynamic", "vdi", "", "VDI"},
    {"VdiStatic", "vdi", "static=on", "VDI"},
    {"VmdkSparse", "vmdk", "", "sparse VMDK"},
    {"VmdkFlat", "vmdk", "subformat=monolithicFlat", "VMDK"},
    {"VhdDynamic", "vpc", "force_size=on", "VHD"},
    {"VhdFixed", "vpc", "subformat=fixed,force_size=on", "fixed VHD"},
    {"Vhdx", "vhdx", "", "VHDX"},
    {"Qcow2DiskOfTwoPartitions", "qcow2", "", "qcow2", true},
};

// The bytes of a file, whole.
std::string Bytes(const std::string& path) {
    return FatImage(path, FatImage::Existing{}).Bytes();
}

// The same disk twice: raw, and in the format, each a root's drive C (and D on a disk); the
// module on a directory drive D beside a bare volume.
class ContainerDrive : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override {
        const std::string missing = ContainerToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        const Format& f = GetParam();
        raw_ = rawRoot_.Dir() + "-disk.img";
        container_ = root_.Dir() + "-disk." + f.format;
        image_ = f.disk ? std::make_unique<FatImage>(
                              raw_, std::vector<FatKind>{FatKind::Fat16, FatKind::Fat12})
                        : std::make_unique<FatImage>(raw_, FatKind::Fat16);
        const int c = f.disk ? 1 : 0;
        image_->Put("ZORLVL.INI", kLevelProfile, c);
        image_->Put("CONFIG.SYS", kConfigBefore, c);
        image_->Put("DOCS/README.TXT", "read me\r\n", c);
        if (f.disk) {
            image_->Put("ZEDUDA/NETLIB/XJGMDL10.DLL", "module", 2);
        }
        ASSERT_TRUE(ConvertImage(raw_, "raw", container_, f.format, f.options));
        for (const HostRoot* root : {&rawRoot_, &root_}) {
            const std::string& disk = root == &rawRoot_ ? raw_ : container_;
            root->Symlink(disk, "drives/C");
            if (f.disk) {
                root->Symlink(disk, "drives/D");
                root->Write("host.ini", "[Partitions]\nD=2\n");
            } else {
                root->Write(kModulePath, "module");
            }
        }
    }

    void TearDown() override {
        for (const std::string& path : {raw_, container_, container_ + ".raw"}) {
            std::remove(path.c_str());
        }
        // A flat VMDK's extent lies beside its descriptor.
        std::remove((root_.Dir() + "-disk-flat.vmdk").c_str());
    }

    // The container as raw bytes, converted by the emulator's tool.
    std::string AsRaw() {
        const std::string out = container_ + ".raw";
        std::remove(out.c_str());
        EXPECT_TRUE(ConvertImage(container_, GetParam().format, out, "raw"));
        return Bytes(out);
    }

    int C() const {
        return GetParam().disk ? 1 : 0;
    }

    HostRoot rawRoot_;
    HostRoot root_;
    std::string raw_;
    std::string container_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(ContainerDrive, ARunLeavesWhatItLeavesOnARawDiskAndAnUpToDateRunWritesNothing) {
    const Format& f = GetParam();
    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(1)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("+SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;"), std::string::npos) << output;
    const bool fixed = f.words == std::string("fixed VHD");
    EXPECT_NE(output.find(std::string(": an image file in the ") + f.words + " format, " +
                          (fixed ? "read as the raw disk it holds" : "served by the block engine")),
              std::string::npos)
        << output;

    const ChildEnd onRaw = RunBuiltIn(rawRoot_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    ASSERT_TRUE(onRaw.Status(0)) << onRaw.Describe();
    ASSERT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_EQ(root_.Read("classes.ini"), kProductRegistry);
    EXPECT_EQ(CheckContainer(container_, f.format), "");

    // The same bytes as the raw disk's, but for the write time and date of CONFIG.SYS's entry.
    std::string converted = AsRaw();
    std::string expected = image_->Bytes();
    ASSERT_EQ(converted.size(), expected.size());
    const std::uint64_t entry = image_->EntryOffset("CONFIG  SYS", C());
    ASSERT_NE(entry, 0u);
    converted.replace(entry + 22, 4, expected, entry + 22, 4);
    EXPECT_TRUE(converted == expected) << "the container holds another disk than the raw run's";
    // What fsck.fat and mtools make of the raw run's disk, which the container now holds too.
    EXPECT_EQ(image_->Type("CONFIG.SYS", C()), kConfigAfter);
    EXPECT_EQ(image_->Check(C()), "");
    if (f.disk) {
        EXPECT_EQ(image_->Check(2), "");
    }

    // Up to date: the container file is left byte for byte, and the preview says so.
    const std::string before = Bytes(container_);
    const ChildEnd again = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(again.Status(0)) << again.Describe();
    EXPECT_TRUE(Bytes(container_) == before) << "an up-to-date run wrote the container";
    const ChildEnd still = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(still.Status(0)) << still.Describe() << "\n" << output;
    EXPECT_TRUE(Bytes(container_) == before) << "the preview wrote the container";
}

// Another engine holds the disk to write, as a running machine does: the run does not write
// it, and the preview, which takes no lock, names the hold.
TEST_P(ContainerDrive, ADiskThatARunningMachineHoldsIsNotWritten) {
    const Format& f = GetParam();
    if (f.words == std::string("fixed VHD")) {
        GTEST_SKIP() << "a fixed VHD is served as the raw disk it is: its holds are a raw image's";
    }
    const EngineHolder holder(container_, f.format);
    ASSERT_TRUE(holder.Holding());
    const std::string before = Bytes(container_);
    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(30)) << run.Describe();
    EXPECT_TRUE(Bytes(container_) == before) << "the run wrote a held disk";
    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("A run would exit  30: the image drives/C, which holds CONFIG.SYS, is "
                          "held by another program, by a lock of an open file"),
              std::string::npos)
        << output;
    EXPECT_TRUE(Bytes(container_) == before);
}

INSTANTIATE_TEST_SUITE_P(Formats, ContainerDrive, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(info.param.name);
                         });

// A volume with no room for the new CONFIG.SYS, in a container: refused, the container as it was.
TEST(FullContainer, IsRefusedWithNothingWritten) {
    const std::string missing = ContainerToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    HostRoot root;
    const std::string raw = root.Dir() + "-full.img";
    const std::string disk = root.Dir() + "-full.qcow2";
    {
        const FatImage image(raw, FatKind::Fat12);
        image.Put("ZORLVL.INI", kLevelProfile);
        image.Put("CONFIG.SYS", kConfigBefore);
        ASSERT_NO_FATAL_FAILURE(image.FillFreeSpace("FILLER.BIN"));
        ASSERT_TRUE(ConvertImage(raw, "raw", disk, "qcow2"));
    }
    root.Symlink(disk, "drives/C");
    root.Write(kModulePath, "module");
    const std::string before = Bytes(disk);
    const ChildEnd run = RunBuiltIn(root, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(29)) << run.Describe();
    EXPECT_TRUE(Bytes(disk) == before) << "a full volume's container was written";
    std::string output;
    const ChildEnd preview = RunBuiltIn(root, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(3)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("the image's volume has too little free space for the new CONFIG.SYS"),
              std::string::npos)
        << output;
    std::remove(raw.c_str());
    std::remove(disk.c_str());
}

// A qcow2 disk over a backing file that holds the installation, in a directory of the test's
// own: drives/C links to the disk there.
class BackedDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = ContainerToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        dir_ = root_.Dir() + "-vm";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
        const std::string raw = dir_ + "/volume.img";
        {
            const FatImage image(raw, FatKind::Fat16);
            image.Put("ZORLVL.INI", kLevelProfile);
            image.Put("CONFIG.SYS", kConfigBefore);
        }
        ASSERT_TRUE(ConvertImage(raw, "raw", Base(), "qcow2"));
        std::remove(raw.c_str());
        root_.Symlink(Disk(), "drives/C");
        root_.Write(kModulePath, "module");
    }

    void TearDown() override {
        if (!dir_.empty()) {
            RunTool({"rm", "-rf", dir_});
        }
    }

    std::string Base() const {
        return dir_ + "/base.qcow2";
    }
    std::string Disk() const {
        return dir_ + "/disk.qcow2";
    }

    HostRoot root_;
    std::string dir_;
};

TEST_F(BackedDisk, ABackingFileBesideTheDiskIsFollowedAndLeftAsItIs) {
    ASSERT_TRUE(CreateOverlay(Disk(), "base.qcow2", "qcow2"));
    const std::string base = Bytes(Base());
    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(1)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("served by the block engine over the backing file base.qcow2"),
              std::string::npos)
        << output;
    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_TRUE(Bytes(Base()) == base) << "the backing file was written";
    EXPECT_EQ(CheckContainer(Disk(), "qcow2"), "");
    const std::string out = dir_ + "/after.img";
    ASSERT_TRUE(ConvertImage(Disk(), "qcow2", out, "raw"));
    const FatImage after(out, FatImage::Existing{});
    EXPECT_EQ(after.Type("CONFIG.SYS"), kConfigAfter);
    EXPECT_EQ(after.Check(), "");
}

// A backing file that a running machine holds (its own disk, say) is a hold on the drive.
TEST_F(BackedDisk, AHeldBackingFileIsAHoldOnTheDisk) {
    ASSERT_TRUE(CreateOverlay(Disk(), "base.qcow2", "qcow2"));
    const EngineHolder machine(Base(), "qcow2");
    ASSERT_TRUE(machine.Holding());
    const std::string disk = Bytes(Disk());
    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(30)) << run.Describe();
    EXPECT_TRUE(Bytes(Disk()) == disk) << "the disk was written";
}

// Names that a disk may not make a run follow: refused before any engine opens anything, with
// the reason, nothing written, and nothing of the named file shown.
struct BadName {
    const char* name;
    void (*arrange)(const BackedDisk& t, const std::string& dir, std::string& backing,
                    std::string& format);
    const char* words;
};

void PrintTo(const BadName& b, std::ostream* os) {
    *os << b.name;
}

class BadBacking : public BackedDisk, public ::testing::WithParamInterface<BadName> {};

const BadName kBadNames[] = {
    {"AbsolutePath",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         backing = dir + "/base.qcow2";
         format = "qcow2";
     },
     "with a directory part"},
    {"ParentDirectory",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         ASSERT_EQ(::rename((dir + "/base.qcow2").c_str(), (dir + "/../base-up.qcow2").c_str()), 0);
         backing = "../base-up.qcow2";
         format = "qcow2";
     },
     "with a directory part"},
    {"Subdirectory",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         ASSERT_EQ(::rename((dir + "/base.qcow2").c_str(), (dir + "/sub/base.qcow2").c_str()), 0);
         backing = "sub/base.qcow2";
         format = "qcow2";
     },
     "with a directory part"},
    {"Missing",
     [](const BackedDisk&, const std::string&, std::string& backing, std::string& format) {
         backing = "gone.qcow2";
         format = "qcow2";
     },
     "that names 'gone.qcow2', which is not there beside it"},
    {"LinkToADevice",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.img").c_str()), 0);
         backing = "zero.img";
         format = "raw";
     },
     "that names 'zero.img', which is not a regular file"},
    {"Fifo",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         ASSERT_EQ(::mkfifo((dir + "/pipe.img").c_str(), 0600), 0);
         backing = "pipe.img";
         format = "raw";
     },
     "that names 'pipe.img', which is not a regular file"},
    // Two disks that name each other.
    {"Loop",
     [](const BackedDisk&, const std::string& dir, std::string& backing, std::string& format) {
         ASSERT_TRUE(CreateOverlay(dir + "/other.qcow2", "disk.qcow2", "qcow2"));
         backing = "other.qcow2";
         format = "qcow2";
     },
     "whose chain of files comes back to 'disk.qcow2'"},
    // The header says raw: the file is a qcow2 disk, which could name files of its own.
    {"FormatNotAsSaid",
     [](const BackedDisk&, const std::string&, std::string& backing, std::string& format) {
         backing = "base.qcow2";
         format = "raw";
     },
     "that names 'base.qcow2', which is not of the format it says"},
};

TEST_P(BadBacking, IsRefusedWithNothingWrittenOrShown) {
    std::string backing;
    std::string format;
    ASSERT_NO_FATAL_FAILURE(GetParam().arrange(*this, dir_, backing, format));
    ASSERT_TRUE(CreateOverlay(Disk(), backing, format));
    const std::string disk = Bytes(Disk());
    // Each file's kind, mode, links, owner, size and times: not the blocks it takes, which
    // the file system's delayed allocation of the disk just made may still change.
    const auto list = [&] {
        std::string said;
        RunTool({"find", dir_, "-mindepth", "1", "-printf", "%M %n %u %g %s %T+ %C+ %P\n"}, &said);
        return said;
    };
    const std::string listing = list();
    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("drives/C cannot be read: a qcow2 disk"), std::string::npos) << output;
    EXPECT_NE(output.find(GetParam().words), std::string::npos) << output;
    EXPECT_EQ(output.find("SET HELP"), std::string::npos) << "the named file was shown";
    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_TRUE(Bytes(Disk()) == disk) << "the disk was written";
    EXPECT_FALSE(root_.Exists("classes.ini")) << "the drive was served";
    EXPECT_EQ(list(), listing) << "files beside the disk changed";
    std::remove((dir_ + "/../base-up.qcow2").c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, BadBacking, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<BadName>& info) {
                             return std::string(info.param.name);
                         });

// Differencing disks whose parent cannot be followed by name, and disks whose content is not
// the engine's to give: refused with the reason. Each is a disk that the emulator's tool made,
// its header then changed where the format keeps what is refused.
struct Unserved {
    const char* name;
    const char* format;
    void (*change)(std::string& bytes);
    const char* words;
};

void PrintTo(const Unserved& u, std::ostream* os) {
    *os << u.name;
}

// A VHD footer's checksum made right again: the ones' complement of the sum of its other bytes.
void SumVhdFooter(std::string& bytes, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += i >= 64 && i < 68 ? 0 : static_cast<unsigned char>(bytes[at + i]);
    }
    sum = ~sum;
    for (int i = 0; i < 4; ++i) {
        bytes[at + 64 + i] = static_cast<char>((sum >> (24 - 8 * i)) & 0xFF);
    }
}

const Unserved kUnserved[] = {
    {"Encrypted", "qcow2", [](std::string& b) { b[35] = 2; }, // crypt_method: LUKS
     "a qcow2 disk whose content is encrypted"},
    {"MarkedCorrupt", "qcow2", [](std::string& b) { b[79] |= 0x02; },
     "a qcow2 disk that is marked corrupt"},
    {"ExternalDataFile", "qcow2", [](std::string& b) { b[79] |= 0x04; },
     "a qcow2 disk whose data lies in an external file"},
    {"DifferencingVdi", "vdi", [](std::string& b) { b[0x4C] = 4; },
     "a VDI disk that is a differencing disk, whose parent it names only by its identity"},
    {"DifferencingVhd", "vpc",
     [](std::string& b) {
         b[63] = 4; // the disk type, in the footer's copy at the start
         SumVhdFooter(b, 0);
     },
     "a VHD disk that is a differencing disk, whose parent the block engine would not follow"},
};

class UnservedContainer : public ::testing::TestWithParam<Unserved> {};

TEST_P(UnservedContainer, IsNamedWithItsReasonAndNotWritten) {
    const std::string missing = ContainerToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const Unserved& u = GetParam();
    HostRoot root;
    const std::string disk = root.Dir() + "-disk." + u.format;
    std::string said;
    ASSERT_TRUE(RunTool({FindTool("qemu-img"), "create", "-f", u.format, disk, "64M"}, &said,
                        kRunTimeoutMs))
        << said;
    std::string bytes = Bytes(disk);
    u.change(bytes);
    FatImage(disk, FatImage::Existing{}).SetBytes(bytes);
    root.Symlink(disk, "drives/C");
    std::string output;
    const ChildEnd preview = RunBuiltIn(root, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find(std::string("drives/C cannot be read: ") + u.words), std::string::npos)
        << output;
    const ChildEnd run = RunBuiltIn(root, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_TRUE(Bytes(disk) == bytes) << "the disk was written";
    std::remove(disk.c_str());
}

INSTANTIATE_TEST_SUITE_P(Disks, UnservedContainer, ::testing::ValuesIn(kUnserved),
                         [](const ::testing::TestParamInfo<Unserved>& info) {
                             return std::string(info.param.name);
                         });

// Without the engine on the machine, a container drive is one that cannot be read, and the
// preview names the package that brings it; a raw drive is served as ever. The engine's program,
// and then libnbd, hidden in a mount namespace of the test's own.
TEST(MissingEngine, MakesAContainerUnreadableAndSaysWhichPackageBringsIt) {
    const std::string missing = ContainerToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    SKIP_UNLESS_ROOT("hide the engine in a mount namespace");
    if (FindTool("unshare").empty() || Emulated()) {
        GTEST_SKIP() << "no unshare, or an emulated run";
    }
    HostRoot root;
    const std::string raw = root.Dir() + "-volume.img";
    const std::string disk = root.Dir() + "-volume.qcow2";
    {
        const FatImage image(raw, FatKind::Fat12);
        image.Put("ZORLVL.INI", kLevelProfile);
        image.Put("CONFIG.SYS", kConfigBefore);
        ASSERT_TRUE(ConvertImage(raw, "raw", disk, "qcow2"));
    }
    root.Symlink(disk, "drives/C");
    root.Write(kModulePath, "module");
    struct Hidden {
        const char* what; // a shell word that names the file to hide
        const char* words;
    };
    const Hidden hidden[] = {
        {"/usr/bin/qemu-nbd", "which is not installed (Debian: qemu-utils)"},
        {"\"$(readlink -f \"$(ldconfig -p | sed -n 's/.*libnbd.so.0 .*=> //p' | head -1)\")\"",
         "through libnbd, which is not installed (Debian: libnbd0)"},
    };
    for (const Hidden& h : hidden) {
        const std::string log = root.Dir() + "-preview.out";
        const std::string script = std::string("mount --bind /dev/null ") + h.what + " && exec " +
                                   XJMAINT_PREVIEW_PATH + " " + root.Dir() + " >" + log;
        const ChildEnd end = RunCommand({"unshare", "-m", "sh", "-c", script}, kRunTimeoutMs);
        std::string output;
        RunTool({"cat", log}, &output);
        EXPECT_TRUE(end.Status(4)) << h.what << ": " << end.Describe() << "\n" << output;
        EXPECT_NE(output.find(h.words), std::string::npos) << output;
        std::remove(log.c_str());
    }
    std::remove(raw.c_str());
    std::remove(disk.c_str());
}

} // namespace
