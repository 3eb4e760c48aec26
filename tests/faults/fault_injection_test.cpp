// Every system call of a run made to fail, one at a time, under strace --inject: whatever
// fails, CONFIG.SYS and classes.ini each hold their old content or their new, whole, and the
// exit status tells which.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kRegistryPath[] = "classes.ini";
const std::string kConfigBefore = "REM Boot configuration\r\nSET HELP=C:\\HELP;\r\nSET KEYS=ON\r\n";
const std::string kRegistryBefore = "[Classes]\nXJDisk=olddesk\nDTFont=fonts\n";

// The calls that touch files, and those that allocate.
const std::set<std::string> kCalls = {
    "openat",   "read",       "pread64", "write",      "fsync",     "renameat",
    "unlinkat", "linkat",     "close",   "flock",      "fallocate", "fchmod",
    "fchown",   "newfstatat", "lseek",   "getdents64", "mmap",      "brk",
};

struct Outcome {
    int status; // the exit status, or -1 when the run was killed
    std::optional<std::string> config;
    std::optional<std::string> registry;
    std::string names; // what the drive and the root hold
};

void MakeInstalledRoot(const HostRoot& root) {
    root.InstallProduct();
    root.Write(kConfigPath, kConfigBefore);
    root.Write(kRegistryPath, kRegistryBefore);
}

std::string Names(const HostRoot& root) {
    return root.List(".") + " | " + root.List("drives/C");
}

// Runs xjmaint under strace with the given options in a fresh installed root.
Outcome RunTraced(const std::vector<std::string>& straceOptions) {
    HostRoot root;
    MakeInstalledRoot(root);
    pid_t child = ::fork();
    if (child == 0) {
        // The loader's complaints about the files it could not map are expected here.
        int devNull = ::open("/dev/null", O_WRONLY);
        if (::chdir(root.Dir().c_str()) != 0 || devNull < 0 || ::dup2(devNull, 2) < 0) {
            ::_exit(126);
        }
        std::vector<std::string> args = {"strace", "-f", "-qq"};
        args.insert(args.end(), straceOptions.begin(), straceOptions.end());
        args.push_back("--");
        args.push_back(XJMAINT_PATH);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execvp("strace", argv.data());
        ::_exit(126);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // strace passes the program's exit status on, and dies of the signal that killed it.
    int code = WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status) : -1;
    return {code, root.Read(kConfigPath), root.Read(kRegistryPath), Names(root)};
}

bool HaveStrace() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

struct Point {
    std::string call;
    int occurrence;
    bool discovery; // before the run turns to the registry and CONFIG.SYS
};

// The calls of an undisturbed run, in order, counted per call.
std::vector<Point> TracePoints() {
    std::string log = ::testing::TempDir() + "xjmaint-faults.log";
    std::string calls;
    for (const auto& call : kCalls) {
        calls += (calls.empty() ? "" : ",") + call;
    }
    RunTraced({"-o", log, "-e", "trace=" + calls});
    std::ifstream in(log);
    std::map<std::string, int> seen;
    std::vector<Point> points;
    bool registryReached = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pid;
        std::string rest;
        fields >> pid >> rest;
        std::string call = rest.substr(0, rest.find('('));
        registryReached = registryReached || call == "flock";
        if (kCalls.count(call) != 0) {
            points.push_back({call, ++seen[call], !registryReached});
        }
    }
    return points;
}

TEST(FaultInjection, EveryFailedCallLeavesOldOrNewContentAndTheStatusSaysWhich) {
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is not installed";
    }
    Outcome clean = RunTraced({"-o", "/dev/null", "-e", "trace=none"});
    ASSERT_EQ(clean.status, 0);
    const std::optional<std::string> configAfter = clean.config;
    const std::optional<std::string> registryAfter = clean.registry;
    ASSERT_NE(configAfter, kConfigBefore);
    ASSERT_NE(registryAfter, kRegistryBefore);
    const std::string namesBefore = clean.names;

    const std::vector<Point> points = TracePoints();
    ASSERT_GT(points.size(), 50u);
    int covered = 0;
    int held = 0;
    for (const Point& p : points) {
        std::vector<std::string> faults = {"error=EIO", "error=ENOSPC", "signal=KILL"};
        if (p.call == "write") {
            faults.push_back("retval=1"); // a short write
        }
        for (const auto& fault : faults) {
            const std::string inject =
                p.call + ":" + fault + ":when=" + std::to_string(p.occurrence);
            Outcome o =
                RunTraced({"-o", "/dev/null", "-e", "trace=" + p.call, "-e", "inject=" + inject});
            ++covered;
            const bool configOld = o.config == kConfigBefore;
            const bool configNew = o.config == configAfter;
            const bool registryOld = o.registry == kRegistryBefore;
            const bool registryNew = o.registry == registryAfter;
            const bool killed = fault == "signal=KILL";
            // A level profile that cannot be read counts as no installation: nothing is done.
            const bool nothingDone = p.discovery && configOld && registryOld;
            bool ok = (configOld || configNew) && (registryOld || registryNew);
            if (o.status == 0) {
                ok = ok && (configNew || nothingDone);
            } else if (o.status == 29 || o.status == 30) {
                ok = ok && configOld;
            }
            if (!killed && p.call != "unlinkat") {
                ok = ok && o.names == namesBefore;
            }
            if (ok) {
                ++held;
            } else {
                ADD_FAILURE() << inject << ": status " << o.status << ", CONFIG.SYS "
                              << (configOld   ? "old"
                                  : configNew ? "new"
                                              : "corrupt")
                              << ", classes.ini "
                              << (registryOld   ? "old"
                                  : registryNew ? "new"
                                                : "corrupt")
                              << ", names " << o.names;
            }
        }
    }
    std::printf(
        "fault injection: %d points covered, %d held (%zu calls of a run, each made to fail "
        "with EIO and with ENOSPC and killed at; each write also cut short)\n",
        covered, held, points.size());
    EXPECT_EQ(held, covered);
}

} // namespace
