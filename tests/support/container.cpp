// SPDX-License-Identifier: MIT
#include "support/container.h"

#include "support/child_process.h"
#include "support/fat_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes, checks and holds open container disks by running qemu-img and qemu-nbd, each looked up
// through FindTool. Conversions and overlays go through RunTool and report a failure to the
// running test with the tool's own words; the check calls RunCommand itself because it must tell
// exit codes apart. ContainerToolsMissing belongs before the rest, since nothing after it asks
// whether a tool was found. EngineHolder keeps a qemu-nbd running until it is destroyed and polls
// AnyRangeLock to learn when the disk is held.
constexpr int kToolTimeoutMs = 60000;
constexpr int kHolderStartMs = 10000;

} // namespace

std::string ContainerToolsMissing() {
    if (!XJMAINT_ENGINE_BUILD) {
        return "this build has no block engine (no libnbd-dev when it was configured)";
    }
    for (const char* tool : {"qemu-img", "qemu-nbd"}) {
        if (FindTool(tool).empty()) {
            return std::string(tool) + " is not installed (package qemu-utils)";
        }
    }
    return ImageToolsMissing();
}

bool ConvertImage(const std::string& from, const std::string& fromFormat, const std::string& to,
                  const std::string& toFormat, const std::string& options) {
    std::vector<std::string> args = {FindTool("qemu-img"), "convert", "-f",
                                     fromFormat,           "-O",      toFormat};
    if (!options.empty()) {
        args.insert(args.end(), {"-o", options});
    }
    args.insert(args.end(), {from, to});
    std::string said;
    const bool done = RunTool(args, &said, kToolTimeoutMs);
    EXPECT_TRUE(done) << "qemu-img convert " << from << " " << to << ": " << said;
    return done;
}

bool CreateOverlay(const std::string& path, const std::string& backing,
                   const std::string& backingFormat) {
    std::vector<std::string> args = {
        FindTool("qemu-img"), "create", "-u", "-f", "qcow2", "-b", backing};
    if (!backingFormat.empty()) {
        args.insert(args.end(), {"-F", backingFormat});
    }
    // With -u the backing file is not opened, so the overlay cannot take its size from there and
    // must be told one.
    args.insert(args.end(), {path, "64M"});
    std::string said;
    const bool done = RunTool(args, &said, kToolTimeoutMs);
    EXPECT_TRUE(done) << "qemu-img create " << path << ": " << said;
    return done;
}

std::string CheckContainer(const std::string& path, const std::string& format, bool leaks) {
    std::string said;
    const std::vector<std::string> args = {FindTool("qemu-img"), "check", "-f", format, path};
    const ChildEnd end = RunCommand(args, kToolTimeoutMs, "", path + ".check-log");
    said = [&] {
        std::string text;
        if (FILE* f = std::fopen((path + ".check-log").c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
        return text;
    }();
    std::remove((path + ".check-log").c_str());
    // 0: clean; 3: leaked clusters only; 63: no checks for the format.
    if (end.Status(0) || end.Status(63) || (leaks && end.Status(3))) {
        return "";
    }
    return end.Describe() + ": " + said;
}

EngineHolder::EngineHolder(const std::string& path, const std::string& format) {
    socket_ = path + ".holder-sock";
    // The last argument ties the daemon to the constructing thread, so it is told to stop even if
    // the destructor never runs.
    pid_ =
        StartCommand({FindTool("qemu-nbd"), "-f", format, "--cache=writeback", "-k", socket_, path},
                     "", "/dev/null", true);
    // Holding once its locks are there.
    for (int waited = 0; pid_ > 0 && waited < kHolderStartMs; waited += 10) {
        // If no lock shows up in about ten seconds, holding_ stays false and the daemon runs on
        // until the destructor.
        if (AnyRangeLock(path)) {
            holding_ = true;
            return;
        }
        ::usleep(10000);
    }
}

EngineHolder::~EngineHolder() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the daemon, killing it if SIGTERM has not ended it within the deadline.
        WaitChild(pid_, kHolderStartMs);
    }
    std::remove(socket_.c_str());
}

bool AnyRangeLock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock probe {};
    // A write lock conflicts with shared and exclusive locks alike, so asking for one finds
    // either. The zeroed start and length cover the whole file, and the zero l_pid is what the
    // F_OFD commands demand. The kernel sets F_UNLCK when nothing conflicts.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}
