// SPDX-License-Identifier: MIT
// Whole runs among other programs and under limits: out of memory, closed descriptors, locks
// held by others, file size limits, other users, leftovers of killed runs, files that are not
// files, a hostile umask, no time zone.
#include "support/guarded_run.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr long kMiB = 1024 * 1024;
constexpr off_t kHugeSize = off_t{1024} * kMiB;
// Room for the static program itself, far below what a huge file would take.
constexpr long kAddressSpace = 512 * kMiB;
// A process id that no process can have: above the kernel's largest pid_max.
constexpr long kImpossiblePid = 4194305;
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

struct stat StatOf(const HostRoot& root, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(PathIn(root, path).c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

bool SameUnchangedFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

void MakeSparse(const HostRoot& root, const std::string& path, off_t size) {
    root.Write(path, "");
    ASSERT_EQ(::truncate(PathIn(root, path).c_str(), size), 0) << std::strerror(errno);
}

// The first bytes of a file, without reading all of a huge one.
std::string Head(const HostRoot& root, const std::string& path, std::size_t count) {
    std::ifstream in(PathIn(root, path), std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool HaveStrace() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// The options that run the program under strace, logging to log, or none without strace.
std::vector<std::string> TracedBy(const std::string& log, const std::string& calls) {
    if (!HaveStrace() || Sanitized()) {
        return {};
    }
    return {"strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls};
}

std::string ReadLog(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the whole tree to the unprivileged user, so that only what a test sets apart is not
// theirs.
void GiveToUser(const HostRoot& root) {
    ASSERT_EQ(::lchown(root.Dir().c_str(), kUser, kGroup), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root.Dir())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0) << entry.path();
    }
}

GuardedOptions AsUser() {
    GuardedOptions options;
    options.uid = static_cast<int>(kUser);
    options.gid = static_cast<int>(kGroup);
    return options;
}

// Out of memory: a file larger than the address space is never read whole, and a failed
// allocation is an error status, not an abort with a message. With descriptors 0, 1 and 2
// closed, the files the run opens get those numbers: nothing meant for stdout or stderr may
// land in them.

struct HugeFile {
    const char* name;
    const char* path;
    bool closeStandardDescriptors;
    // A level profile that cannot be read is no installation; a registry that cannot be read
    // fails the class calls, and the run goes on to CONFIG.SYS.
    bool configChanged;
    const char* rootNames;
};

void PrintTo(const HugeFile& c, std::ostream* out) {
    *out << c.name;
}

class UnderAMemoryLimit : public ::testing::TestWithParam<HugeFile> {};

TEST_P(UnderAMemoryLimit, AHugeFileIsLeftAloneAndTheRunEndsWithAStatus) {
    if (Sanitized() || Emulated()) {
        GTEST_SKIP() << "an address space limit would bind the emulator or the sanitizer";
    }
    const HugeFile& c = GetParam();
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, kConfigBefore);
    MakeSparse(root, c.path, kHugeSize);
    const struct stat before = StatOf(root, c.path);
    GuardedOptions options;
    options.addressSpaceLimit = kAddressSpace;
    options.closeStandardDescriptors = c.closeStandardDescriptors;
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(root.Read(kConfigPath), c.configChanged ? kConfigAfter : kConfigBefore);
    EXPECT_TRUE(SameUnchangedFile(StatOf(root, c.path), before));
    const std::string head = Head(root, c.path, 64 * 1024);
    EXPECT_EQ(head.find_first_not_of('\0'), std::string::npos) << head.substr(0, 200);
    EXPECT_EQ(root.List("."), c.rootNames);
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

const HugeFile kHugeFiles[] = {
    {"LevelProfile", "drives/C/ZORLVL.INI", false, false, "drives"},
    {"Registry", "classes.ini", false, true, "classes.ini drives"},
    {"RegistryWithClosedStandardDescriptors", "classes.ini", true, true, "classes.ini drives"},
};

INSTANTIATE_TEST_SUITE_P(Files, UnderAMemoryLimit, ::testing::ValuesIn(kHugeFiles),
                         [](const ::testing::TestParamInfo<HugeFile>& info) {
                             return std::string(info.param.name);
                         });

TEST(Hostile, ClosedStandardDescriptorsChangeNothingInWhatTheRunWrites) {
    HostRoot normal;
    MakeInstalledRoot(normal);
    GuardedResult reference = RunGuarded(normal);
    ASSERT_TRUE(Ran(reference, 0)) << Describe(reference);
    ASSERT_EQ(normal.Read(kConfigPath), kConfigAfter);

    HostRoot root;
    MakeInstalledRoot(root);
    GuardedOptions options;
    options.closeStandardDescriptors = true;
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), normal.Read(kConfigPath));
    EXPECT_EQ(root.Read("classes.ini"), normal.Read("classes.ini"));
    EXPECT_EQ(root.List("."), "classes.ini drives");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// Locks held by other programs: the registry waits a bounded time, CONFIG.SYS not at all.

struct HeldLock {
    const char* path;
    int operation;
    int status;
    bool configChanged;
    bool registryChanged;
};

void PrintTo(const HeldLock& c, std::ostream* out) {
    *out << c.path << (c.operation == LOCK_SH ? " shared" : " exclusive");
}

class HeldByAnother : public ::testing::TestWithParam<HeldLock> {};

TEST_P(HeldByAnother, TheRunEndsInBoundedTime) {
    const HeldLock& c = GetParam();
    HostRoot root;
    MakeInstalledRoot(root);
    LockHolder holder(PathIn(root, c.path), c.operation);
    ASSERT_TRUE(holder.Holding());
    GuardedOptions options;
    options.timeoutSeconds = 20;
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, c.status)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), c.configChanged ? kConfigAfter : kConfigBefore);
    const std::optional<std::string> registry = root.Read("classes.ini");
    ASSERT_TRUE(registry.has_value());
    if (c.registryChanged) {
        EXPECT_NE(registry->find("XJDisk=xjdesk"), std::string::npos) << *registry;
    } else {
        EXPECT_EQ(*registry, kRegistryBefore);
    }
    EXPECT_EQ(root.List("."), "classes.ini drives");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

INSTANTIATE_TEST_SUITE_P(Locks, HeldByAnother,
                         ::testing::Values(HeldLock{".", LOCK_SH, 0, true, false},
                                           HeldLock{"classes.ini", LOCK_SH, 0, true, false},
                                           HeldLock{"classes.ini", LOCK_EX, 0, true, false},
                                           HeldLock{"drives/C/CONFIG.SYS", LOCK_EX, 30, false,
                                                    true}),
                         [](const ::testing::TestParamInfo<HeldLock>& info) {
                             const std::string path = info.param.path;
                             const std::string what = path == "."             ? "Root"
                                                      : path == "classes.ini" ? "Registry"
                                                                              : "Config";
                             return what +
                                    (info.param.operation == LOCK_SH ? "Shared" : "Exclusive");
                         });

// A cooperating program that follows the documented recipe: lock, then make sure the name
// still means the locked file (a run may have replaced it meanwhile), else start over. Its
// edit adds a SET HELP line before the end marker, the last one, which the next run edits.
void AddLineCooperating(const std::string& path, const std::string& line) {
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 1000) << "the name never held still";
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOENT) << std::strerror(errno);
            continue;
        }
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        struct stat held {};
        struct stat named {};
        ASSERT_EQ(::fstat(fd, &held), 0);
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        std::string text(static_cast<std::size_t>(held.st_size), '\0');
        ASSERT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        const std::size_t marker = text.find('\x1A');
        text.insert(marker == std::string::npos ? text.size() : marker, line);
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
        return;
    }
}

TEST(Hostile, AProgramThatFollowsTheLockRecipeNeverLosesItsChange) {
    HostRoot root;
    root.InstallProduct();
    // Large enough that a run's load, edit and store take a while.
    std::string body;
    while (body.size() < 128 * 1024) {
        body += "REM filler line of a large configuration file\r\n";
    }
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n" + body);
    constexpr int kLines = 150;
    std::atomic<bool> writing{true};
    std::atomic<int> runs{0};
    // Two runs at a time, each watched, for as long as the other program writes.
    auto runUntilDone = [&] {
        GuardedOptions options;
        options.timeoutSeconds = 20;
        while (writing) {
            GuardedResult r = RunGuarded(root, options);
            EXPECT_TRUE(Ran(r, 0) || Ran(r, 29) || Ran(r, 30)) << Describe(r);
            ++runs;
        }
    };
    std::thread first(runUntilDone);
    std::thread second(runUntilDone);
    for (int n = 0; n < kLines; ++n) {
        AddLineCooperating(PathIn(root, kConfigPath),
                           "SET HELP=C:\\W" + std::to_string(n) + ";\r\n");
        ::usleep(1000);
    }
    writing = false;
    first.join();
    second.join();
    EXPECT_GT(runs, 0);
    const std::string config = root.Read(kConfigPath).value_or("");
    int lost = 0;
    for (int n = 0; n < kLines; ++n) {
        lost += config.find("C:\\W" + std::to_string(n) + ";") == std::string::npos;
    }
    EXPECT_EQ(lost, 0) << "of " << kLines << " lines, beside " << runs.load() << " runs";
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// A file size limit makes the write fail; the program's own handling keeps SIGXFSZ from
// killing the run.
TEST(Hostile, AFileSizeLimitFailsTheStoreInsteadOfKillingTheRun) {
    HostRoot root;
    root.InstallProduct();
    const std::string before = "SET HELP=C:\\A;\r\n" + std::string(8000, 'x') + "\r\n";
    root.Write(kConfigPath, before);
    GuardedOptions options;
    options.fileSizeLimit = 4096;
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, 29)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), before);
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// Owner, group and every mode bit of a replaced file stay; a replace that cannot keep them
// does not happen.

TEST(Hostile, ARootRunKeepsOwnerGroupAndEveryModeBit) {
    SKIP_UNLESS_ROOT("give files to other owners");
    HostRoot root;
    MakeInstalledRoot(root);
    for (const char* path : {kConfigPath, "classes.ini"}) {
        ASSERT_EQ(::chown(PathIn(root, path).c_str(), 1234, 5678), 0);
        root.SetMode(path, 06664);
    }
    GuardedResult r = RunGuarded(root);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    EXPECT_NE(root.Read("classes.ini").value_or("").find("XJDisk=xjdesk"), std::string::npos);
    for (const char* path : {kConfigPath, "classes.ini"}) {
        const struct stat st = StatOf(root, path);
        EXPECT_EQ(st.st_uid, 1234u) << path;
        EXPECT_EQ(st.st_gid, 5678u) << path;
        EXPECT_EQ(st.st_mode & 07777, 06664u) << path;
    }
}

TEST(Hostile, ARunThatCannotKeepTheGroupLeavesTheFileAsItWas) {
    SKIP_UNLESS_ROOT("run the program as another user");
    HostRoot root;
    MakeInstalledRoot(root);
    GiveToUser(root);
    // The user's file, but of a group that the run is not in.
    ASSERT_EQ(::chown(PathIn(root, kConfigPath).c_str(), kUser, 5678), 0);
    root.SetMode(kConfigPath, 0664);
    const struct stat before = StatOf(root, kConfigPath);
    GuardedResult r = RunGuarded(root, AsUser());
    EXPECT_TRUE(Ran(r, 29)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigBefore);
    EXPECT_TRUE(SameUnchangedFile(StatOf(root, kConfigPath), before));
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

TEST(Hostile, AFailedReplaceInAStickyDirectoryLeavesNothingBehind) {
    SKIP_UNLESS_ROOT("run the program as another user");
    HostRoot root;
    MakeInstalledRoot(root);
    GiveToUser(root);
    // Anyone may write into drive C, but only root may remove or replace root's files there.
    ASSERT_EQ(::chown(PathIn(root, "drives/C").c_str(), 0, 0), 0);
    root.SetMode("drives/C", 01777);
    ASSERT_EQ(::chown(PathIn(root, kConfigPath).c_str(), 0, 0), 0);
    root.SetMode(kConfigPath, 0666);
    const struct stat before = StatOf(root, kConfigPath);
    GuardedResult r = RunGuarded(root, AsUser());
    EXPECT_TRUE(Ran(r, 29)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigBefore);
    EXPECT_TRUE(SameUnchangedFile(StatOf(root, kConfigPath), before));
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// Leftovers of runs that were killed.

// A process that is alive and holds an exclusive lock on a leftover it made under its own
// process id, as a run in the middle of a replace does.
class LiveReplace {
  public:
    explicit LiveReplace(const std::string& dir) {
        int ready[2];
        if (::pipe(ready) != 0) {
            ADD_FAILURE() << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const std::string path = dir + "/.xjnew-" + std::to_string(::getpid()) + "-0";
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            char answer = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 'n';
        EXPECT_TRUE(pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y');
        ::close(ready[0]);
    }
    ~LiveReplace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveReplace(const LiveReplace&) = delete;
    LiveReplace& operator=(const LiveReplace&) = delete;
    std::string Name() const {
        return ".xjnew-" + std::to_string(pid_) + "-0";
    }

  private:
    pid_t pid_ = -1;
};

// The id of a process that has ended and been reaped.
long DeadPid() {
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

std::string Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
}

TEST(Hostile, LeftoversOfDeadRunsGoAndThoseOfLiveOnesStay) {
    HostRoot root;
    MakeInstalledRoot(root);
    const std::string dead = std::to_string(DeadPid());
    const std::string impossible = std::to_string(kImpossiblePid);
    for (const std::string dir : {"drives/C/", ""}) {
        root.Write(dir + ".xjnew-" + dead + "-0", "half a new file");
        root.Write(dir + ".xjnew-" + impossible + "-3", "half a new file");
    }
    // Alive, or locked by the living: not ours to remove.
    LiveReplace liveInDrive(PathIn(root, "drives/C"));
    LiveReplace liveInRoot(root.Dir());
    root.Write("drives/C/.xjnew-" + dead + "-1", "locked by another");
    LockHolder holder(PathIn(root, "drives/C/.xjnew-" + dead + "-1"), LOCK_EX);
    GuardedResult r = RunGuarded(root);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    EXPECT_NE(root.Read("classes.ini").value_or("").find("XJDisk=xjdesk"), std::string::npos);
    EXPECT_EQ(root.List("drives/C"),
              Sorted({liveInDrive.Name(), ".xjnew-" + dead + "-1", "CONFIG.SYS", "ZORLVL.INI"}));
    EXPECT_EQ(root.List("."), Sorted({liveInRoot.Name(), "classes.ini", "drives"}));
}

// Files that are not regular files are refused by their type, before any open: an open of a
// FIFO can block, and an open of a device can act.

struct NotAFile {
    const char* name;
    const char* path;
    mode_t type;
};

void PrintTo(const NotAFile& c, std::ostream* out) {
    *out << c.name;
}

class NotARegularFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(NotARegularFile, IsRefusedWithoutBeingOpened) {
    const NotAFile& c = GetParam();
    if (c.type == S_IFCHR) {
        SKIP_UNLESS_ROOT("make a device node");
    }
    HostRoot root;
    MakeInstalledRoot(root);
    ASSERT_EQ(::unlink(PathIn(root, c.path).c_str()), 0);
    ASSERT_EQ(
        ::mknod(PathIn(root, c.path).c_str(), c.type | 0666, c.type == S_IFCHR ? makedev(1, 3) : 0),
        0)
        << std::strerror(errno);
    const struct stat before = StatOf(root, c.path);
    // Beside the root: unique, and outside what the run may touch.
    const std::string log = root.Dir() + ".opens.log";
    GuardedOptions options;
    options.wrapper = TracedBy(log, "open,openat,openat2");
    options.timeoutSeconds = 20;
    GuardedResult r = RunGuarded(root, options);
    const bool config = std::string(c.path) == kConfigPath;
    EXPECT_TRUE(Ran(r, config ? 30 : 0)) << Describe(r);
    const struct stat after = StatOf(root, c.path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (config) {
        EXPECT_NE(root.Read("classes.ini").value_or("").find("XJDisk=xjdesk"), std::string::npos);
    } else {
        EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    }
    if (!options.wrapper.empty()) {
        const std::string name = fs::path(c.path).filename().string();
        std::istringstream lines(ReadLog(log));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("\"" + name + "\""), std::string::npos) << line;
            EXPECT_EQ(line.find("/" + name + "\""), std::string::npos) << line;
        }
        ::unlink(log.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFile,
                         ::testing::Values(NotAFile{"ConfigFifo", kConfigPath, S_IFIFO},
                                           NotAFile{"ConfigDevice", kConfigPath, S_IFCHR},
                                           NotAFile{"RegistryFifo", "classes.ini", S_IFIFO},
                                           NotAFile{"RegistryDevice", "classes.ini", S_IFCHR}),
                         [](const ::testing::TestParamInfo<NotAFile>& info) {
                             return std::string(info.param.name);
                         });

// A hostile umask: a file that a run creates is readable and writable by its owner, whatever
// the umask takes away, and no more than that is added. The umask is learnt without setting
// it, which another thread could see.
TEST(Hostile, ARegistryCreatedUnderAnyUmaskCanBeChangedLater) {
    const struct {
        int umask;
        unsigned mode;
    } cases[] = {{0222, 0644}, {0477, 0600}, {0077, 0600}, {0, 0666}, {0777, 0600}};
    for (const auto& c : cases) {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, kConfigBefore);
        const std::string log = root.Dir() + ".umask.log";
        GuardedOptions options;
        options.umask = c.umask;
        options.wrapper = TracedBy(log, "umask");
        GuardedResult first = RunGuarded(root, options);
        ASSERT_TRUE(Ran(first, 0)) << Describe(first);
        ASSERT_EQ(root.Read("classes.ini"), kProductRegistry) << std::oct << c.umask;
        EXPECT_EQ(StatOf(root, "classes.ini").st_mode & 07777, c.mode) << std::oct << c.umask;
        if (!options.wrapper.empty()) {
            EXPECT_EQ(ReadLog(log).find("umask("), std::string::npos) << ReadLog(log);
        }
        ::unlink(log.c_str());
        // Another program drops a class; the next run under the same umask puts it back.
        std::string dropped = kProductRegistry;
        dropped.erase(dropped.find("XJPrinter=xjdesk\n"), std::strlen("XJPrinter=xjdesk\n"));
        root.Write("classes.ini", dropped);
        options.wrapper.clear();
        GuardedResult second = RunGuarded(root, options);
        EXPECT_TRUE(Ran(second, 0)) << Describe(second);
        EXPECT_EQ(root.Read("classes.ini"), kProductRegistry) << std::oct << c.umask;
    }
}

// Keeps an environment variable unset for as long as it lives.
class WithoutVariable {
  public:
    explicit WithoutVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) {
            saved_ = value;
        }
        ::unsetenv(name);
    }
    ~WithoutVariable() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        }
    }
    WithoutVariable(const WithoutVariable&) = delete;
    WithoutVariable& operator=(const WithoutVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The quoted strings of a strace log line that name paths.
std::vector<std::string> QuotedStrings(const std::string& line) {
    std::vector<std::string> strings;
    for (std::size_t at = line.find('"'); at != std::string::npos;) {
        std::size_t end = line.find('"', at + 1);
        if (end == std::string::npos) {
            break;
        }
        strings.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('"', end + 1);
    }
    return strings;
}

TEST(Hostile, ARunTouchesNoPathOutsideTheRootButDevNull) {
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (Sanitized() || Emulated() || !XJMAINT_STATIC_BUILD) {
        GTEST_SKIP() << "the loader, the emulator or the sanitizer open files of their own";
    }
    HostRoot root;
    MakeInstalledRoot(root);
    WithoutVariable noTz("TZ");
    const std::string log = root.Dir() + ".paths.log";
    GuardedOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-s", "4096", "-o", log, "-e", "trace=%file"};
    GuardedResult r = RunGuarded(root, options);
    ASSERT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    const std::string text = ReadLog(log);
    ::unlink(log.c_str());
    int paths = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& path : QuotedStrings(line)) {
            ++paths;
            const bool inRoot = path.rfind(root.Dir() + "/", 0) == 0 || path == root.Dir();
            // The C runtime's start looks up the program's own file by its /proc name.
            const bool itself = path == XJMAINT_PATH || path == "/proc/self/exe";
            const bool allowed = path == "/dev/null" || itself || inRoot;
            EXPECT_TRUE(path.empty() || path[0] != '/' || allowed) << line;
            EXPECT_EQ(("/" + path + "/").find("/../"), std::string::npos) << line;
        }
    }
    EXPECT_GT(paths, 0) << text;
}

} // namespace
