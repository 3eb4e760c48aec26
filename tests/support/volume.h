// SPDX-License-Identifier: MIT
// A file system of its own for one test, as users have them: a loop-mounted ext4 (also with
// 128-byte inodes, whose times are whole seconds), XFS (which lists an ACL under two names),
// Btrfs (whose files show a subvolume's device, not the file system's), the kernel's FAT
// (times of two seconds, no owners, modes or links), a tmpfs, or an overlay. Mounted in a temporary
// directory and gone with the object. Only root can mount: elsewhere the volume says why it is not
// there, and the test skips with that.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class VolumeKind { Ext4, Ext4SmallInodes, Xfs, Btrfs, Fat, Tmpfs, Overlay };

const char* NameOf(VolumeKind kind);

class Volume {
  public:
    // For an overlay, fillLower fills the lower layer before the mount.
    explicit Volume(VolumeKind kind, const std::function<void(const std::string&)>& fillLower = {});
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Empty when the volume is mounted; else why it is not.
    const std::string& Unavailable() const {
        return unavailable_;
    }
    // Where its files are: for an overlay, the merged view.
    const std::string& Dir() const {
        return mountPoint_;
    }
    // An overlay's upper layer, which takes every change.
    std::string UpperDir() const {
        return work_ + "/upper";
    }

  private:
    bool Run(const std::vector<std::string>& args, const std::string& what);

    std::string work_;
    std::string mountPoint_;
    std::string unavailable_;
    bool mounted_ = false;
};

// Skips the test when the volume is not there.
#define SKIP_UNLESS_MOUNTED(volume)                                                                \
    if (!(volume).Unavailable().empty())                                                           \
    GTEST_SKIP() << (volume).Unavailable()
