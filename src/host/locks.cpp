// SPDX-License-Identifier: MIT
// The preview's reader of the system's table of locks (/proc/locks): it learns there of a lock
// that another program holds on a file, since it takes none itself.
#include "host/host.h"
#include "host/preview.h"
#include "host/preview_record.h"
#include "host/seam.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
namespace {

// The locks that the preview met, and the files whose locks could not be told.
std::vector<preview::LockSighting> lockSightings;

// The fields of a line, split at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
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
    return fields;
}

// A file's device and inode, as the table of locks names them.
struct LockKey {
    unsigned long major = 0;
    unsigned long minor = 0;
    std::uint64_t inode = 0;
};

// "major:minor" in the given base, and what follows it.
bool ParseDevice(const std::string& text, int base, LockKey& key, const char*& rest) {
    char* end = nullptr;
    key.major = std::strtoul(text.c_str(), &end, base);
    if (end == text.c_str() || *end != ':') {
        return false;
    }
    const char* minor = end + 1;
    key.minor = std::strtoul(minor, &end, base);
    rest = end;
    return end != minor;
}

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF", or with "->"
// after the number for a process that waits for the lock.
bool HeldIn(std::string_view line, const LockKey& file, unsigned& pid) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 6 || fields[1] == "->" || fields[1] != "FLOCK") {
        return false;
    }
    const std::string id(fields[5]);
    LockKey key;
    const char* rest = nullptr;
    if (!ParseDevice(id, 16, key, rest) || *rest != ':') {
        return false;
    }
    char* end = nullptr;
    key.inode = std::strtoull(rest + 1, &end, 10);
    if (*end != '\0' || key.major != file.major || key.minor != file.minor ||
        key.inode != file.inode) {
        return false;
    }
    pid = static_cast<unsigned>(std::strtoul(std::string(fields[4]).c_str(), nullptr, 10));
    return true;
}

// The device by which the table of locks names the open file: its file system's, which the
// mount table gives for the file's mount. The file's own may be another: on Btrfs it is the
// subvolume's.
std::uint32_t KeyOfLocks(int fd, const FileState& st, LockKey& key) {
    std::uint64_t mountId = st.mountId;
    int err = mountId != 0 ? 0 : SysMountIdOf(fd, mountId);
    std::string mounts;
    if (err == 0) {
        err = SysReadMountTable(mounts);
    }
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the mount's id, its
    // parent's, and its file system's device in decimal.
    const std::string id = std::to_string(mountId);
    for (std::size_t at = 0; at < mounts.size();) {
        const std::size_t end = std::min(mounts.find('\n', at), mounts.size());
        const std::vector<std::string_view> fields =
            Fields(std::string_view(mounts).substr(at, end - at));
        const char* rest = nullptr;
        if (fields.size() > 2 && fields[0] == id &&
            ParseDevice(std::string(fields[2]), 10, key, rest) && *rest == '\0') {
            key.inode = st.inode;
            return NO_ERROR;
        }
        at = end + 1;
    }
    return ERROR_GEN_FAILURE; // a mount that the table does not list
}

} // namespace

LockSeen LookUpLock(int fd, int dirFd, const std::string& name, const FileState& st,
                    unsigned& pid) {
    pid = 0;
    LockKey key;
    std::string table;
    bool firstNamespace = false;
    LockSeen seen = KeyOfLocks(fd, st, key) == NO_ERROR &&
                            StatusFromErrno(SysReadLockTable(table), Io::Read) == NO_ERROR
                        ? LockSeen::Free
                        : LockSeen::Unknown;
    for (std::size_t at = 0; seen == LockSeen::Free && at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        if (HeldIn(std::string_view(table).substr(at, end - at), key, pid)) {
            seen = LockSeen::Held;
        }
        at = end + 1;
    }
    // Elsewhere a lock held from outside this namespace is left out of the table.
    const bool partial =
        seen == LockSeen::Free && (SysInFirstPidNamespace(firstNamespace) != 0 || !firstNamespace);
    if (partial) {
        seen = LockSeen::Unknown;
    }
    if (seen == LockSeen::Free) {
        return seen;
    }
    // Noted once however often the routines open the file.
    std::string path = PlaceOnRoot(dirFd, name);
    path = path.empty() ? "." : path;
    const preview::LockSighting sighting{path, seen == LockSeen::Held, pid, partial};
    if (std::none_of(lockSightings.begin(), lockSightings.end(), [&](const auto& noted) {
            return noted.path == sighting.path && noted.held == sighting.held;
        })) {
        lockSightings.push_back(sighting);
    }
    return seen;
}

} // namespace sim

namespace preview {

const std::vector<LockSighting>& LocksSeen() {
    return sim::lockSightings;
}

} // namespace preview
