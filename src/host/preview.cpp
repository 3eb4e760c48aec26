// SPDX-License-Identifier: MIT
// The preview mode of the simulated host.
#include "host/preview.h"

#include "host/host.h"
#include "host/sim.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace sim {

bool previewMode = false;
std::vector<preview::WouldWrite> previewWrites;

std::string RealPathOf(int dirFd, const std::string& name) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return name;
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::string root = preview::RootPath();
    if (path == root) {
        path.clear();
    } else if (path.rfind(root + "/", 0) == 0) {
        path.erase(0, root.size() + 1);
    }
    if (!name.empty()) {
        path += path.empty() ? name : "/" + name;
    }
    return path;
}

void KeepWouldWrite(int dirFd, const std::string& name, bool existed, std::string before,
                    std::string after) {
    previewWrites.push_back(
        {RealPathOf(dirFd, name), existed, std::move(before), std::move(after)});
}

} // namespace sim

namespace preview {

bool Enter(const char* hostRoot, std::string& reason) {
    if (::chdir(hostRoot) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    sim::previewMode = true;
    return true;
}

std::string RootPath() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

const std::vector<WouldWrite>& Writes() {
    return sim::previewWrites;
}

std::string PathOnRoot(const char* hostPath) {
    sim::HostPath path;
    if (sim::ResolvePath(hostPath, path) != NO_ERROR) {
        return {};
    }
    return sim::RealPathOf(path.dir.Get(), path.name);
}

bool OutputIsTerminal() {
    return ::isatty(1) == 1;
}

} // namespace preview
