// SPDX-License-Identifier: MIT
// Drives whose name is in drives/ but that cannot be served: damaged, cut short, compressed,
// neither a volume nor a disk, a device, a link to nothing, a partition that host.ini cannot
// mean. (A disk in a container format has its own tests: container_test.cpp.) A run
// finds no installation there and writes nothing; the preview names the drive and why, and
// exits 4, so that a script can tell such a host from one that is serviced.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int kRunTimeoutMs = 20000;

// What the test arranges, for a case to damage.
struct Setup {
    const HostRoot& root;
    const FatImage& image;
};

void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The image's first bytes replaced by a format's header, the rest as it was.
void Header(const Setup& s, const std::string& magic) {
    std::string bytes = s.image.Bytes();
    bytes.replace(0, magic.size(), magic);
    WriteWhole(s.image.Path(), bytes);
}

// The line of the report that begins so, or "".
std::string LineOf(const std::string& output, const std::string& start) {
    const std::size_t at = output.find("\n" + start);
    return at == std::string::npos ? std::string()
                                   : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

void Relink(const Setup& s, const std::string& target) {
    ASSERT_EQ(::unlink((s.root.Dir() + "/drives/C").c_str()), 0);
    s.root.Symlink(target, "drives/C");
}

struct Case {
    const char* name;
    bool disk; // drive C the first partition of a disk, else a bare volume
    void (*damage)(const Setup& s);
    const char* words; // why, as the preview says it
    bool needsRoot = false;
    const char* source = nullptr; // what the preview says of the image, where it reads that far
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"DirtyBootSector", false,
     [](const Setup& s) {
         std::string bytes = s.image.Bytes();
         bytes[37] = '\x01';
         WriteWhole(s.image.Path(), bytes);
     },
     "the volume was not cleanly unmounted", false,
     ", a whole FAT12 volume with clusters of 512 bytes, dirty"},
    {"Truncated", false,
     [](const Setup& s) {
         ASSERT_EQ(::truncate(s.image.Path().c_str(), static_cast<off_t>(s.image.Size() / 2)), 0);
     },
     "the file ends before the volume it holds does"},
    {"Gzip", false, [](const Setup& s) { Header(s, std::string("\x1F\x8B\x08\x00", 4)); },
     "a file compressed with gzip"},
    {"Xz", false,
     [](const Setup& s) {
         Header(s, std::string("\xFD"
                               "7zXZ\0",
                               6));
     },
     "a file compressed with xz"},
    {"Zstd", false, [](const Setup& s) { Header(s, "\x28\xB5\x2F\xFD"); },
     "a file compressed with zstd"},
    {"Bzip2", false, [](const Setup& s) { Header(s, "BZh91AY&SY"); },
     "a file compressed with bzip2"},
    {"NeitherVolumeNorDisk", false, [](const Setup& s) { Header(s, std::string(512, 'x')); },
     "neither a FAT volume nor a disk with an MBR partition table"},
    // A protective MBR over the whole disk, as a GPT disk has.
    {"GptDisk", true,
     [](const Setup& s) {
         std::string bytes = s.image.Bytes();
         const auto sectors = static_cast<std::uint32_t>(bytes.size() / 512 - 1);
         std::string entry(16, '\0');
         entry[4] = '\xEE';
         entry[8] = 1;
         for (int i = 0; i < 4; ++i) {
             entry[12 + i] = static_cast<char>((sectors >> (8 * i)) & 0xFF);
         }
         bytes.replace(446, 64, 64, '\0');
         bytes.replace(446, 16, entry);
         WriteWhole(s.image.Path(), bytes);
     },
     "a GPT disk"},
    {"HiddenTypeNotNamed", true,
     [](const Setup& s) {
         FatImage disk = s.image;
         disk.SetPartitionEntry(1, {static_cast<std::uint32_t>(s.image.Offset(1) / 512),
                                    static_cast<std::uint32_t>(s.image.Size(1) / 512), 0x11});
     },
     "its FAT partitions are hidden", false,
     " of a disk; passed over as hidden: partition 1 (type 0x11, 2880 sectors of 512 bytes from "
     "sector 2048)"},
    {"NoSuchPartition", true,
     [](const Setup& s) { s.root.Write("host.ini", "[Partitions]\nC=3\n"); },
     "the disk has no partition 3, which host.ini's [Partitions] names (C=3)"},
    {"PartitionValueNamesNothing", true,
     [](const Setup& s) { s.root.Write("host.ini", "[Partitions]\nC=first\n"); },
     "host.ini's [Partitions] value for it names no partition (C=first)"},
    {"DanglingLink", false, [](const Setup& s) { Relink(s, s.image.Path() + "-gone"); },
     "a link to nothing"},
    {"CharacterDevice", false, [](const Setup& s) { Relink(s, "/dev/null"); },
     "neither a directory nor a regular file"},
    // A node of the first loop device: a block device, whether or not a file backs it.
    {"BlockDevice", false,
     [](const Setup& s) {
         const std::string node = s.root.Dir() + "-block";
         ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0);
         Relink(s, node);
     },
     "neither a directory nor a regular file", true},
};

class UnreadableDrive : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const std::string missing = ImageToolsMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (GetParam().needsRoot) {
            SKIP_UNLESS_ROOT("make a block device's node");
        }
        Make(GetParam().disk);
    }

    // Drive C an image that holds the installation, the module on a directory drive D.
    void Make(bool disk) {
        path_ = root_.Dir() + "-image";
        const int c = disk ? 1 : 0;
        image_ = disk ? std::make_unique<FatImage>(path_, std::vector<FatKind>{FatKind::Fat12})
                      : std::make_unique<FatImage>(path_, FatKind::Fat12);
        image_->Put("ZORLVL.INI", kLevelProfile, c);
        image_->Put("CONFIG.SYS", kConfigBefore, c);
        root_.Write(kModulePath, "module");
        root_.Symlink(path_, "drives/C");
    }

    void TearDown() override {
        std::remove(path_.c_str());
        std::remove((root_.Dir() + "-block").c_str());
    }

    HostRoot root_;
    std::string path_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(UnreadableDrive, IsNamedWithItsReasonAndARunWritesNothing) {
    const Case& c = GetParam();
    // Whole, the drive is serviced: what follows is the damage's doing.
    {
        std::string output;
        const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
        ASSERT_TRUE(preview.Status(1)) << preview.Describe() << "\n" << output;
    }
    ASSERT_NO_FATAL_FAILURE(c.damage({root_, *image_}));
    const std::string bytes = image_->Bytes();

    std::string output;
    const ChildEnd preview = RunBuiltIn(root_, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
    EXPECT_NE(LineOf(output, "Boot drive        C:")
                  .find(std::string(", but drives/C cannot be read: ") + c.words),
              std::string::npos)
        << output;
    if (c.source != nullptr) {
        EXPECT_NE(output.find("\nDrive C:          drives/C -> " + path_ + ": an image file" +
                              c.source + "\n"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(output.find("missing"), std::string::npos) << output;
    EXPECT_EQ(output.find("no drives/C"), std::string::npos) << output;
    EXPECT_TRUE(image_->Bytes() == bytes) << "the preview wrote the image";

    const ChildEnd run = RunBuiltIn(root_, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_TRUE(image_->Bytes() == bytes) << "the run wrote the image";
    EXPECT_FALSE(root_.Exists("classes.ini"));
}

INSTANTIATE_TEST_SUITE_P(Drives, UnreadableDrive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The product drive, which the level profile names, is named with its reason too.
TEST(UnreadableProductDrive, IsNamedWithItsReason) {
    const std::string missing = ImageToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    HostRoot root;
    root.Write("drives/C/ZORLVL.INI", kLevelProfile);
    root.Write(kConfigPath, kConfigBefore);
    root.Symlink(root.Dir() + "-gone", "drives/D");

    std::string output;
    const ChildEnd preview = RunBuiltIn(root, XJMAINT_PREVIEW_PATH, &output, kRunTimeoutMs);
    EXPECT_TRUE(preview.Status(4)) << preview.Describe() << "\n" << output;
    EXPECT_NE(output.find("(product drive D:, but drives/D cannot be read: a link to nothing)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Module file       D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL  not read"),
              std::string::npos)
        << output;
    const ChildEnd run = RunBuiltIn(root, XJMAINT_PATH, nullptr, kRunTimeoutMs);
    EXPECT_TRUE(run.Status(0)) << run.Describe();
    EXPECT_FALSE(root.Exists("classes.ini"));
    EXPECT_EQ(root.Read(kConfigPath), kConfigBefore);
}

} // namespace
