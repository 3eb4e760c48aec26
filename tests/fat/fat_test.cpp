// SPDX-License-Identifier: MIT
// Drive C on a FAT file system, as on the host itself: an image made with mkfs.vfat and mounted
// with fusefat. FAT has no hard links, no modes and no owners, and fusefat can hang, so every
// step has a deadline and the mount never outlives the test. The same checks run on a plain
// directory too.
#include "support/child_process.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

enum class Volume { Fat, Plain };

void PrintTo(Volume volume, std::ostream* os) {
    *os << (volume == Volume::Fat ? "Fat" : "Plain");
}

constexpr int kStepMs = 20000;
// A backstop for what the test itself reads through the mount.
constexpr auto kTestLimit = std::chrono::seconds(60);

// The full path of a tool, or "" when it is not installed (mkfs.vfat lives in sbin, which a
// user's PATH may lack).
std::string FindTool(const std::string& name) {
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string path = dir + "/" + name;
        if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

bool Mounted(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == mountPoint) {
            return true;
        }
    }
    return false;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Kills a process group unless stopped first: nothing the test reads through a hung mount may
// keep it waiting for ever.
class Backstop {
  public:
    Backstop(pid_t group, std::chrono::milliseconds limit)
        : thread_([this, group, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!stopped_.wait_for(lock, limit, [this] { return stop_; })) {
                  ::kill(-group, SIGKILL);
              }
          }) {}
    ~Backstop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    Backstop(const Backstop&) = delete;
    Backstop& operator=(const Backstop&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

struct DriveSetup {
    bool readOnlyConfig = false;
    bool full = false;
};

class FatDrive : public ::testing::TestWithParam<Volume> {
  protected:
    void SetUp() override {
        work_ = root_.Dir() + "-volume";
        fs::create_directories(work_);
        mount_ = work_ + "/mnt";
        image_ = work_ + "/fat.img";
        fs::create_directories(mount_);
        if (GetParam() != Volume::Fat) {
            return;
        }
        if (::access("/dev/fuse", F_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse: FUSE is not available here";
        }
        for (const char* tool : {"fusefat", "fusermount", "mkfs.vfat", "mcopy", "mattrib"}) {
            tools_[tool] = FindTool(tool);
            if (tools_[tool].empty()) {
                GTEST_SKIP() << tool << " is not installed (packages fusefat, dosfstools, mtools)";
            }
        }
    }

    void TearDown() override {
        Unmount();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // Drive C with CONFIG.SYS and the level profile, drive D with the module; false when the
    // test cannot go on (skipped or failed).
    bool MakeDrive(const DriveSetup& setup) {
        root_.Write(kModulePath, "module");
        root_.Symlink(mount_, "drives/C");
        const std::pair<const char*, std::string> files[] = {{"CONFIG.SYS", kConfigBefore},
                                                             {"ZORLVL.INI", kLevelProfile}};
        if (GetParam() == Volume::Plain) {
            for (const auto& [name, bytes] : files) {
                root_.Write(std::string("drives/C/") + name, bytes);
            }
            if (setup.readOnlyConfig) {
                root_.SetMode(kConfigPath, 0444);
            }
            return true;
        }
        // Small enough to fill in a moment.
        const std::string size = setup.full ? "1M" : "16M";
        if (!Step({"truncate", "-s", size, image_}) || !Step({tools_["mkfs.vfat"], image_})) {
            return false;
        }
        for (const auto& [name, bytes] : files) {
            const std::string source = work_ + "/" + name;
            std::ofstream(source, std::ios::binary) << bytes;
            if (!Step({tools_["mcopy"], "-i", image_, source, std::string("::") + name})) {
                return false;
            }
        }
        std::string options = "rw+";
        if (setup.readOnlyConfig) {
            // fusefat shows every file as rwx whatever its attributes, so the mount takes the
            // write bits away as the kernel's FAT driver does for a read-only file.
            if (!Step({tools_["mattrib"], "-i", image_, "+r", "::CONFIG.SYS"})) {
                return false;
            }
            options += ",umask=0222";
        }
        if (!Mount(options)) {
            return false;
        }
        struct stat config {};
        if (setup.readOnlyConfig && (::stat((mount_ + "/CONFIG.SYS").c_str(), &config) != 0 ||
                                     (config.st_mode & S_IWUSR))) {
            ADD_FAILURE() << "the mount shows CONFIG.SYS writable";
            return false;
        }
        if (setup.full) {
            // dd ends with the volume full (fusefat reports EPERM rather than ENOSPC).
            Step({"dd", "if=/dev/zero", "of=" + mount_ + "/FILLER", "bs=512"}, false);
            struct statvfs space {};
            if (::statvfs(mount_.c_str(), &space) != 0 ||
                space.f_bavail * space.f_frsize >= kConfigAfter.size()) {
                ADD_FAILURE() << "the volume still has room for the new CONFIG.SYS";
                return false;
            }
        }
        return true;
    }

    // A run of xjmaint on the drive, killed when it takes longer than a step may.
    ChildEnd Run(const RunOptions& options = {}) {
        ChildEnd end = WaitOnMount(root_.StartProgram(options), false);
        EXPECT_FALSE(end.timedOut) << "xjmaint still ran after " << kStepMs / 1000 << " s";
        if (end.timedOut && daemon_ > 0) {
            ::kill(-daemon_, SIGKILL); // a hung volume answers no more reads either
        }
        return end;
    }

    std::optional<std::string> Config() const {
        return root_.Read(kConfigPath);
    }
    // The daemon's FUSE library keeps a file that was renamed over or removed while open under
    // a ".fuse_hidden" name until the release of its last descriptor reaches it, and that may
    // come after the run has ended: such names are waited out, for a bounded time.
    std::string VolumeNames() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string names = root_.List("drives/C");
        while (names.find(".fuse_hidden") != std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            names = root_.List("drives/C");
        }
        return names;
    }

    HostRoot root_;

  private:
    // Waits for a child that may be working on the mount. A request that fusefat has taken and
    // never answers keeps its caller waiting even through SIGKILL, so after the child the
    // daemon goes too.
    ChildEnd WaitOnMount(pid_t pid, bool group) {
        std::optional<Backstop> daemon;
        if (daemon_ > 0) {
            daemon.emplace(daemon_, std::chrono::milliseconds(kStepMs + 2000));
        }
        return WaitChild(pid, kStepMs, group);
    }

    void Skip(const std::string& why) {
        GTEST_SKIP() << why;
    }

    bool Step(const std::vector<std::string>& args, bool mustSucceed = true) {
        const std::string log = work_ + "/step.log";
        ChildEnd end = WaitOnMount(StartCommand(args, "", log), true);
        if (end.timedOut || (mustSucceed && !end.Status(0))) {
            ADD_FAILURE() << args[0] << ": " << end.Describe() << "\n" << ReadAll(log);
            return false;
        }
        return true;
    }

    bool Mount(const std::string& options) {
        const std::string log = work_ + "/fusefat.log";
        // In the foreground, so that its process id is the daemon's; it unmounts however it
        // ends, and ends when the test does.
        daemon_ =
            StartCommand({tools_["fusefat"], "-f", "-o", options + ",auto_unmount", image_, mount_},
                         "", log, true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
        while (!Mounted(mount_)) {
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                const std::string why = ReadAll(log);
                if (why.find("ermission") != std::string::npos ||
                    why.find("not permitted") != std::string::npos ||
                    why.find("/dev/fuse") != std::string::npos ||
                    why.find("device not found") != std::string::npos) {
                    Skip("fusefat may not mount here: " + why);
                } else {
                    ADD_FAILURE() << "fusefat ended without mounting: " << why;
                }
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "fusefat did not mount within " << kStepMs / 1000 << " s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        backstop_.emplace(daemon_, kTestLimit);
        return true;
    }

    void Unmount() {
        backstop_.reset();
        if (Mounted(mount_)) {
            RunCommand({tools_["fusermount"], "-u", mount_}, kStepMs);
        }
        if (daemon_ > 0) {
            // It leaves on its own once unmounted; one that does not is killed.
            WaitChild(daemon_, 5000, true);
            daemon_ = -1;
        }
        if (Mounted(mount_)) {
            RunCommand({tools_["fusermount"], "-u", "-z", mount_}, kStepMs);
        }
        EXPECT_FALSE(Mounted(mount_)) << "left mounted: " << mount_;
    }

    std::map<std::string, std::string> tools_;
    std::string work_;
    std::string mount_;
    std::string image_;
    pid_t daemon_ = -1;
    std::optional<Backstop> backstop_;
};

TEST_P(FatDrive, FirstRunAddsTheHelpDirectoryAndASecondChangesNothing) {
    if (!MakeDrive({})) {
        return;
    }
    const std::string names = VolumeNames();
    ChildEnd first = Run();
    EXPECT_TRUE(first.Status(0)) << first.Describe();
    ASSERT_EQ(Config(), kConfigAfter);
    // The registry belongs to the host root, not to the drive.
    EXPECT_EQ(root_.Read("classes.ini"), kProductRegistry);
    EXPECT_EQ(VolumeNames(), names);

    ChildEnd second = Run();
    EXPECT_TRUE(second.Status(0)) << second.Describe();
    EXPECT_EQ(Config(), kConfigAfter);
    EXPECT_EQ(VolumeNames(), names);
}

TEST_P(FatDrive, ReadOnlyConfigIsLeftAsItIs) {
    if (!MakeDrive({.readOnlyConfig = true})) {
        return;
    }
    const std::string names = VolumeNames();
    ChildEnd run = Run();
    EXPECT_TRUE(run.Status(30)) << run.Describe();
    EXPECT_EQ(Config(), kConfigBefore);
    EXPECT_EQ(VolumeNames(), names);
}

TEST_P(FatDrive, FullVolumeKeepsTheOldConfigAndNoTemporaryFile) {
    if (!MakeDrive({.full = true})) {
        return;
    }
    const std::string names = VolumeNames();
    // A plain directory has room to spare: a file size limit stands in for the full volume.
    RunOptions options;
    if (GetParam() == Volume::Plain) {
        options.fileSizeLimit = static_cast<long>(kConfigBefore.size());
    }
    ChildEnd run = Run(options);
    EXPECT_TRUE(run.Status(29)) << run.Describe();
    EXPECT_EQ(Config(), kConfigBefore);
    EXPECT_EQ(VolumeNames(), names);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatDrive, ::testing::Values(Volume::Fat, Volume::Plain),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string(info.param == Volume::Fat ? "Fat" : "Plain");
                         });

} // namespace
