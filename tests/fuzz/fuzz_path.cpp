// SPDX-License-Identifier: MIT
// Host path resolution on arbitrary paths: whatever a path says, what it resolves to lies in
// its drive, and no call on it reaches outside.
#include "fuzz/fuzz_root.h"
#include "host/host.h"
#include "support/host_internals.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Takes each input as a path, resolves it, then searches for it and opens it through the host
// calls, aborting if anything outside the two drives is reached. One static tree, built on the
// first input and shared by later ones, holds the traps: a drive that is itself a symlink, a link
// to a file outside every drive and a link to a parent directory. Resolution is judged by where
// the kernel says the returned directory descriptor points, opening by whether the outside file's
// bytes come back.
struct Tree {
    FuzzRoot root;
    std::string driveC;
    std::string driveD;
    Tree() {
        root.MakeDir("drives/C/DIR");
        root.WriteFile("drives/C/DIR/FILE.TXT", "file");
        root.WriteFile("drives/C/CONFIG.SYS", "SET HELP=\r\n");
        root.WriteFile("secret", "outside every drive");
        root.MakeDir("elsewhere");
        root.WriteFile("elsewhere/E.TXT", "on D");
        // The link names are relative and work only because constructing the root has already
        // changed the current directory.
        if (::symlink((root.Dir() + "/elsewhere").c_str(), "drives/D") != 0 ||
            ::symlink((root.Dir() + "/secret").c_str(), "drives/C/LINK") != 0 ||
            ::symlink("..", "drives/C/DIR/UP") != 0) {
            std::abort();
        }
        driveC = root.Dir() + "/drives/C";
        driveD = root.Dir() + "/elsewhere";
    }
};

std::string RealPathOfFd(int fd) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0) {
        std::abort();
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The added slash keeps a sibling out: "/r/drives/CX" begins with "/r/drives/C" but not with
// "/r/drives/C/".
bool Within(const std::string& path, const std::string& top) {
    return path == top || path.rfind(top + "/", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Tree tree;
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string hostPath = path.substr(0, path.find('\0'));

    sim::HostPath resolved;
    if (sim::ResolvePath(hostPath, resolved) == NO_ERROR) {
        const std::string dir = RealPathOfFd(resolved.dir.Get());
        if (!Within(dir, tree.driveC) && !Within(dir, tree.driveD)) {
            std::abort();
        }
        const std::string& name = resolved.name;
        // The name must be one plain entry of the checked directory, otherwise it could lead out
        // again after the check.
        if (name.find('/') != std::string::npos || name == "." || name == ".." ||
            (resolved.exists && resolved.st.type == sim::FileType::Link)) {
            std::abort();
        }
    }
    // The calls on the path answer without reaching the secret behind the link.
    unsigned char find[FIND_ENTRY_SIZE];
    std::uint32_t handle = HDIR_CREATE;
    std::uint32_t count = 1;
    DosFindFirst(hostPath.c_str(), &handle, FILE_READONLY, find, sizeof find, &count, FIL_STANDARD);
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    if (DosOpen(hostPath.c_str(), &file, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                0x001A, nullptr) == NO_ERROR) {
        char bytes[64];
        std::uint32_t read = 0;
        DosRead(file, bytes, sizeof bytes, &read);
        if (std::string(bytes, read) == "outside every drive") {
            std::abort();
        }
        DosClose(file);
    }
    return 0;
}
