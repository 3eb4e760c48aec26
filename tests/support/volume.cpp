// SPDX-License-Identifier: MIT
#include "support/volume.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Makes a file system in a fresh temporary directory, mounts it there, and lets the destructor
// unmount it and delete the directory. The disk kinds pass through an image file, a mkfs tool and
// a loop mount, while tmpfs and overlay need only the mount. unavailable_ links the steps: the
// first failure fills it, later Run calls then do nothing, and mounted_ becomes true only if it is
// still empty at the end.
constexpr int kStepMs = 30000;

// The full path of a tool in the system's directories, or "".
std::string Tool(const std::string& name) {
    // PATH is not consulted, so a mkfs tool is found even when the user's PATH leaves out the sbin
    // directories.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

} // namespace

const char* NameOf(VolumeKind kind) {
    switch (kind) {
    case VolumeKind::Ext4:
        return "Ext4";
    case VolumeKind::Ext4SmallInodes:
        return "Ext4SmallInodes";
    case VolumeKind::Xfs:
        return "Xfs";
    case VolumeKind::Btrfs:
        return "Btrfs";
    case VolumeKind::Fat:
        return "Fat";
    case VolumeKind::Tmpfs:
        return "Tmpfs";
    case VolumeKind::Overlay:
        return "Overlay";
    }
    return "?";
}

bool Volume::Run(const std::vector<std::string>& args, const std::string& what) {
    // The first failure wins: if mkfs fails, the loop mount after it is not tried and the mkfs
    // message stays.
    if (!unavailable_.empty()) {
        return false;
    }
    const std::string log = work_ + "/" + fs::path(args[0]).filename().string() + ".log";
    const ChildEnd end = RunCommand(args, kStepMs, "", log);
    if (!end.Status(0)) {
        unavailable_ = what + " failed here (" + end.Describe() + ")";
    }
    return unavailable_.empty();
}

Volume::Volume(VolumeKind kind, const std::function<void(const std::string&)>& fillLower) {
    // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it holds
    // the real name. On failure work_ stays empty, which tells the destructor to delete nothing.
    std::string pattern = (fs::temp_directory_path() / "xjmaint-volume-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        unavailable_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    work_ = pattern;
    mountPoint_ = work_ + "/mnt";
    fs::create_directories(mountPoint_);
    ::chmod(work_.c_str(),
            0755); // other users may reach the volume, as in a test that changes user
    if (::geteuid() != 0) {
        unavailable_ = std::string("needs root to mount a ") + NameOf(kind) + " volume";
        return;
    }
    const std::string image = work_ + "/image";
    switch (kind) {
    case VolumeKind::Ext4:
    case VolumeKind::Ext4SmallInodes:
    case VolumeKind::Xfs:
    case VolumeKind::Btrfs:
    case VolumeKind::Fat: {
        struct Maker {
            VolumeKind kind;
            const char* tool;
            const char* package;
            int mebibytes; // the least each tool accepts, or near it
            std::vector<std::string> options;
        };
        static const Maker makers[] = {
            {VolumeKind::Ext4, "mkfs.ext4", "e2fsprogs", 64, {"-q", "-F"}},
            {VolumeKind::Ext4SmallInodes, "mkfs.ext4", "e2fsprogs", 64, {"-q", "-F", "-I", "128"}},
            {VolumeKind::Xfs, "mkfs.xfs", "xfsprogs", 320, {"-q", "-f"}},
            {VolumeKind::Btrfs, "mkfs.btrfs", "btrfs-progs", 128, {"-q", "-f"}},
            {VolumeKind::Fat, "mkfs.vfat", "dosfstools", 64, {"-F", "32"}},
        };
        // The result is used without a check for end, so each kind in this case group must have a
        // row in makers.
        const Maker& maker = *std::find_if(std::begin(makers), std::end(makers),
                                           [&](const Maker& m) { return m.kind == kind; });
        const std::string mkfs = Tool(maker.tool);
        if (mkfs.empty()) {
            unavailable_ = std::string(maker.tool) + " is not installed (" + maker.package + ")";
            return;
        }
        std::ofstream(image).close();
        // Extends the empty file without writing data, so the image starts sparse; 64 MiB gives 64
        // << 20 = 67108864 bytes.
        if (::truncate(image.c_str(), static_cast<off_t>(maker.mebibytes) << 20) != 0) {
            unavailable_ = std::string("cannot make an image: ") + std::strerror(errno);
            return;
        }
        std::vector<std::string> args = {mkfs};
        args.insert(args.end(), maker.options.begin(), maker.options.end());
        args.push_back(image);
        Run(args, "making the file system");
        Run({Tool("mount"), "-o", "loop", image, mountPoint_}, "a loop mount");
        break;
    }
    case VolumeKind::Tmpfs:
        Run({Tool("mount"), "-t", "tmpfs", "-o", "size=64m", "tmpfs", mountPoint_},
            "a tmpfs mount");
        break;
    case VolumeKind::Overlay: {
        // An overlay needs its upper and work directories on the same file system, which holds as
        // both lie in work_.
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::create_directories(work_ + "/" + layer);
        }
        if (fillLower) {
            fillLower(work_ + "/lower");
        }
        Run({Tool("mount"), "-t", "overlay", "overlay", "-o",
             "lowerdir=" + work_ + "/lower,upperdir=" + work_ + "/upper,workdir=" + work_ + "/work",
             mountPoint_},
            "an overlay mount");
        break;
    }
    }
    mounted_ = unavailable_.empty();
    // The mount hides the directory made earlier, so the mode is set again, now on the root of the
    // mounted file system.
    if (mounted_) {
        ::chmod(mountPoint_.c_str(), 0755);
    }
}

Volume::~Volume() {
    // Unmounting comes before remove_all, which would otherwise descend into the mounted volume.
    if (mounted_ && ::umount(mountPoint_.c_str()) != 0) {
        ::umount2(mountPoint_.c_str(), MNT_DETACH); // still busy: gone once the last user goes
    }
    if (!work_.empty()) {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
}
