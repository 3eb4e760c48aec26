// SPDX-License-Identifier: MIT
// Whole runs on the file systems and in the setups that users have: ACLs and extended
// attributes, overlays, whole-second and two-second clocks, append-only directories, PID
// namespaces, small stacks, others who rename locked copies, and names that only look like
// the program's own.
#include "support/child_process.h"
#include "support/guarded_run.h"
#include "support/host_root.h"
#include "support/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A command's full path, or "" when it is not installed.
std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((dir + name).c_str(), X_OK) == 0) {
            return dir + name;
        }
    }
    return "";
}

bool RunTool(const std::vector<std::string>& args) {
    return RunCommand(args, 20000).Status(0);
}

// Every extended attribute of a file (its ACL among them), by name.
std::map<std::string, std::string> Attributes(const std::string& path) {
    std::map<std::string, std::string> attributes;
    std::string names(4096, '\0');
    const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length;) {
        const std::string name(names.c_str() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        std::string value(4096, '\0');
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        attributes[name] = value;
    }
    return attributes;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A file's protection is kept whole: its POSIX ACL and its extended attributes survive a run
// that replaces it, on the file systems that have them, whether root runs it or the files'
// ordinary owner.

struct Setup {
    VolumeKind kind;
    bool asUser; // the tree is the user nobody's, who runs the program
};

void PrintTo(const Setup& setup, std::ostream* out) {
    *out << NameOf(setup.kind) << (setup.asUser ? " as nobody" : " as root");
}

// An installed host root on a volume of the parameter's kind, with setfacl at hand.
class Protection : public ::testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_MOUNTED(volume);
        if (setfacl.empty()) {
            GTEST_SKIP() << "setfacl is not installed (package acl)";
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (GetParam().asUser && nobody == nullptr) {
            GTEST_SKIP() << "there is no user nobody";
        }
        root.emplace(volume.Dir());
        MakeInstalledRoot(*root);
        if (GetParam().asUser) {
            user = nobody->pw_uid;
            group = nobody->pw_gid;
            for (const auto& entry : fs::recursive_directory_iterator(root->Dir())) {
                ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
            }
            ASSERT_EQ(::lchown(root->Dir().c_str(), user, group), 0);
        }
    }
    GuardedResult Run() const {
        GuardedOptions options;
        if (GetParam().asUser) {
            options.uid = static_cast<int>(user);
            options.gid = static_cast<int>(group);
        }
        return RunGuarded(*root, options);
    }
    // The preview's exit status, run by the same user.
    int Preview() const {
        std::vector<std::string> args;
        if (GetParam().asUser) {
            args = {setpriv, "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                    "--clear-groups", "--"};
        }
        if (Emulated()) {
            args.push_back(XJMAINT_EMULATOR);
        }
        // Another user runs a copy that it may reach: the build tree may be private.
        args.push_back(GetParam().asUser ? RunnableByAnyone(XJMAINT_PREVIEW_PATH)
                                         : std::string(XJMAINT_PREVIEW_PATH));
        args.push_back(root->Dir());
        return RunCommand(args, 30000).code;
    }
    Volume volume{GetParam().kind};
    const std::string setfacl = Tool("setfacl");
    const std::string setpriv = Tool("setpriv");
    std::optional<HostRoot> root;
    uid_t user = 0;
    gid_t group = 0;
};

TEST_P(Protection, AnAclAndExtendedAttributesSurviveAReplace) {
    for (const char* path : {kConfigPath, "classes.ini"}) {
        const std::string full = PathIn(*root, path);
        ASSERT_TRUE(RunTool({setfacl, "-m", "u::rw,g::r,o::-,u:1234:rw,m::rw", full})) << path;
        ASSERT_EQ(::lsetxattr(full.c_str(), "user.origin", "by hand", 7, 0), 0)
            << std::strerror(errno);
    }
    std::map<std::string, std::map<std::string, std::string>> before;
    std::map<std::string, unsigned> modes;
    for (const char* path : {kConfigPath, "classes.ini"}) {
        before[path] = Attributes(PathIn(*root, path));
        modes[path] = ModeOf(PathIn(*root, path));
        ASSERT_EQ(before[path].count("system.posix_acl_access"), 1u) << path;
        ASSERT_EQ(modes[path], 0660u) << path; // the group bits show the mask
    }
    GuardedResult r = Run();
    ASSERT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root->Read(kConfigPath), kConfigAfter);
    EXPECT_NE(root->Read("classes.ini")->find("XJDisk=xjdesk"), std::string::npos);
    for (const char* path : {kConfigPath, "classes.ini"}) {
        EXPECT_EQ(Attributes(PathIn(*root, path)), before[path]) << path;
        EXPECT_EQ(ModeOf(PathIn(*root, path)), modes[path]) << path;
    }
    EXPECT_EQ(root->List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// The directories' default ACLs give another user access to every new file: the files that
// take CONFIG.SYS's and classes.ini's places must not give it, since those did not. On XFS,
// which lists an ACL under two names, every replace once failed here.
TEST_P(Protection, ADirectorysDefaultAclGivesNoOneMoreAccess) {
    root->SetMode(kConfigPath, 0640);
    root->SetMode("classes.ini", 0604);
    for (const char* dir : {"drives/C", "."}) {
        ASSERT_TRUE(RunTool({setfacl, "-d", "-m", "u:1234:rwx", PathIn(*root, dir)})) << dir;
    }
    for (const char* path : {kConfigPath, "classes.ini"}) {
        ASSERT_EQ(Attributes(PathIn(*root, path)).count("system.posix_acl_access"), 0u) << path;
    }
    GuardedResult r = Run();
    ASSERT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root->Read(kConfigPath), kConfigAfter);
    EXPECT_NE(root->Read("classes.ini")->find("XJDisk=xjdesk"), std::string::npos);
    for (const char* path : {kConfigPath, "classes.ini"}) {
        EXPECT_EQ(Attributes(PathIn(*root, path)).count("system.posix_acl_access"), 0u) << path;
    }
    EXPECT_EQ(ModeOf(PathIn(*root, kConfigPath)), 0640u);
    EXPECT_EQ(ModeOf(PathIn(*root, "classes.ini")), 0604u);
    EXPECT_EQ(root->List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

// An attribute that only a privileged user may set: root's run keeps it; an ordinary user's
// run could not, so it fails and keeps the file, as the preview said it would.
TEST_P(Protection, AnAttributeOnlyAPrivilegedUserMaySetIsKeptOrTheRunForeseeablyFails) {
    if (GetParam().asUser && setpriv.empty()) {
        GTEST_SKIP() << "setpriv is not installed (package util-linux)";
    }
    const std::string config = PathIn(*root, kConfigPath);
    ASSERT_EQ(::lsetxattr(config.c_str(), "security.xjmaint-test", "by root", 7, 0), 0)
        << std::strerror(errno);
    const auto before = Attributes(config);
    EXPECT_EQ(Preview(), GetParam().asUser ? 3 : 1);
    GuardedResult r = Run();
    if (GetParam().asUser) {
        EXPECT_TRUE(Ran(r, 29)) << Describe(r);
        EXPECT_EQ(root->Read(kConfigPath), kConfigBefore);
    } else {
        EXPECT_TRUE(Ran(r, 0)) << Describe(r);
        EXPECT_EQ(root->Read(kConfigPath), kConfigAfter);
    }
    EXPECT_EQ(Attributes(config), before);
    EXPECT_EQ(root->List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

std::vector<Setup> ProtectionSetups() {
    std::vector<Setup> setups;
    for (VolumeKind kind : {VolumeKind::Ext4, VolumeKind::Xfs, VolumeKind::Btrfs, VolumeKind::Tmpfs,
                            VolumeKind::Overlay}) {
        setups.push_back({kind, false});
        setups.push_back({kind, true});
    }
    return setups;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Protection, ::testing::ValuesIn(ProtectionSetups()),
                         [](const auto& info) {
                             return std::string(NameOf(info.param.kind)) +
                                    (info.param.asUser ? "_AsNobody" : "_AsRoot");
                         });

// Nothing is opened for writing that is not written: an up-to-date run and a preview copy
// nothing up into an overlay's upper layer, and send no write notification.

// Runs xjmaint-preview on the root; its exit status.
int RunPreview(const HostRoot& root) {
    std::vector<std::string> args;
    if (Emulated()) {
        args.push_back(XJMAINT_EMULATOR);
    }
    args.push_back(XJMAINT_PREVIEW_PATH);
    args.push_back(root.Dir());
    return RunCommand(args, 30000).code;
}

// Everything below a directory, as names.
std::string Tree(const std::string& dir) {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        names += entry.path().string().substr(dir.size()) + " ";
    }
    return names;
}

TEST(UpToDate, AnOverlaysUpperLayerStaysEmpty) {
    // An up-to-date host: a first run made it so, before it became the lower layer.
    HostRoot made;
    MakeInstalledRoot(made);
    GuardedResult first = RunGuarded(made);
    ASSERT_TRUE(Ran(first, 0)) << Describe(first);
    Volume volume(VolumeKind::Overlay, [&](const std::string& lower) {
        fs::copy(made.Dir(), lower, fs::copy_options::recursive);
    });
    SKIP_UNLESS_MOUNTED(volume);
    HostRoot root(volume.Dir(), HostRoot::Adopt{});
    GuardedResult again = RunGuarded(root);
    EXPECT_TRUE(Ran(again, 0)) << Describe(again);
    EXPECT_EQ(RunPreview(root), 0);
    EXPECT_EQ(Tree(volume.UpperDir()), "");
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
}

TEST(UpToDate, NoWriteNotification) {
    HostRoot root;
    MakeInstalledRoot(root);
    GuardedResult first = RunGuarded(root);
    ASSERT_TRUE(Ran(first, 0)) << Describe(first);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    constexpr std::uint32_t kWrites = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE;
    ASSERT_GE(::inotify_add_watch(watch, root.Dir().c_str(), kWrites), 0);
    ASSERT_GE(::inotify_add_watch(watch, PathIn(root, "drives/C").c_str(), kWrites), 0);
    GuardedResult again = RunGuarded(root);
    EXPECT_TRUE(Ran(again, 0)) << Describe(again);
    EXPECT_EQ(RunPreview(root), 0);
    char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    std::string seen;
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen += std::string(event->len != 0 ? event->name : "?") + " ";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    EXPECT_EQ(n, -1) << "events on: " << seen;
}

// No lost update, whatever the clock: a rewrite of the same size within the same tick of a
// coarse clock leaves the times as they were, and only the content tells.

class CoarseClock : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(CoarseClock, ASameSizeRewriteInTheSameTickIsNotOverwritten) {
    Volume volume(GetParam());
    SKIP_UNLESS_MOUNTED(volume);
    HostRoot root(volume.Dir());
    MakeInstalledRoot(root);
    const std::string theirs = "REM boot configuration\r\nSET HELP=C:\\MINE;\r\n";
    ASSERT_EQ(theirs.size(), kConfigBefore.size());
    const std::string path = PathIn(root, kConfigPath);
    const std::string strace = Tool("strace");
    if (strace.empty() || Sanitized() || Emulated()) {
        GTEST_SKIP() << "needs strace, and the program without an emulator or a sanitizer";
    }
    // The run is held at the flush of its new CONFIG.SYS, long after its load: the rewrite
    // goes in there, within the tick of the file's last write. Tried again when the clock
    // moved on in between.
    for (int attempt = 0; attempt < 20; ++attempt) {
        root.Write(kConfigPath, kConfigBefore);
        struct stat loaded {};
        ASSERT_EQ(::stat(path.c_str(), &loaded), 0);
        const pid_t run =
            StartCommand({strace, "-f", "-qq", "-o", "/dev/null", "-e",
                          "inject=fsync:delay_enter=2000000:when=3", "--", XJMAINT_PATH},
                         root.Dir());
        // Its new file beside CONFIG.SYS shows that the store has begun.
        for (int wait = 0;
             wait < 2000 && root.List("drives/C").find(".xjnew-") == std::string::npos; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 0),
                  static_cast<ssize_t>(theirs.size()));
        ::close(fd);
        struct stat rewritten {};
        ASSERT_EQ(::stat(path.c_str(), &rewritten), 0);
        const ChildEnd end = WaitChild(run, 30000, true);
        if (rewritten.st_mtim.tv_sec != loaded.st_mtim.tv_sec ||
            rewritten.st_mtim.tv_nsec != loaded.st_mtim.tv_nsec ||
            rewritten.st_ctim.tv_sec != loaded.st_ctim.tv_sec ||
            rewritten.st_ctim.tv_nsec != loaded.st_ctim.tv_nsec) {
            continue; // the times tell this time: not the case at hand
        }
        EXPECT_TRUE(end.Status(29)) << end.Describe();
        EXPECT_EQ(root.Read(kConfigPath), theirs);
        EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
        return;
    }
    GTEST_SKIP() << "the rewrite never fell into the load's tick";
}

INSTANTIATE_TEST_SUITE_P(Volumes, CoarseClock,
                         ::testing::Values(VolumeKind::Ext4SmallInodes, VolumeKind::Fat),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// A bound on waiting per run: another program that keeps renaming a locked copy over
// classes.ini, never holding one lock long, keeps the run no longer than its one budget.
TEST(Waiting, ALockChainKeepsARunNoLongerThanItsBudget) {
    HostRoot root;
    MakeInstalledRoot(root);
    const std::string registry = PathIn(root, "classes.ini");
    const std::string copies[2] = {registry + ".copy0", registry + ".copy1"};
    const pid_t chain = ::fork();
    if (chain == 0) {
        int held = ::open(registry.c_str(), O_RDONLY);
        ::flock(held, LOCK_EX);
        for (int n = 0;; ++n) {
            const char* copy = copies[n % 2].c_str();
            const int fd = ::open(copy, O_RDWR | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, kRegistryBefore.data(), kRegistryBefore.size());
            ::flock(fd, LOCK_EX);
            ::rename(copy, registry.c_str());
            ::usleep(200 * 1000);
            ::close(held); // no lock is held for more than half a second
            held = fd;
        }
    }
    ASSERT_GT(chain, 0);
    const auto start = std::chrono::steady_clock::now();
    GuardedOptions options;
    options.timeoutSeconds = 60;
    GuardedResult r = RunGuarded(root, options);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(chain, SIGKILL);
    ::waitpid(chain, nullptr, 0);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    // The budget is three seconds; a wait per retry would be a hundred times that.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// Leftovers of killed runs go, also where their process number names a live process now (PID 1
// of a container, a number reused after a reboot), and nothing else does.

TEST(Leftovers, ThoseOfRunsThatWerePidOneGo) {
    SKIP_UNLESS_ROOT("make a PID namespace");
    const std::string unshare = Tool("unshare");
    if (unshare.empty() || Emulated()) {
        GTEST_SKIP() << "no unshare, or an emulator between it and the program";
    }
    HostRoot root;
    MakeInstalledRoot(root);
    // As many as a run has names for: every run as PID 1 would fail for want of a name.
    for (int n = 0; n < 100; ++n) {
        root.Write("drives/C/.xjnew-1-" + std::to_string(n), "half a new file");
    }
    root.Write(".xjnew-1-0", "half a new file");
    GuardedOptions options;
    options.wrapper = {unshare, "--pid", "--fork", "--"};
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
    EXPECT_EQ(root.List("."), "classes.ini drives");
}

TEST(Leftovers, ARunKilledInAPidNamespaceLeavesNothingTheNextRunKeeps) {
    SKIP_UNLESS_ROOT("make a PID namespace");
    const std::string unshare = Tool("unshare");
    const std::string strace = Tool("strace");
    if (unshare.empty() || strace.empty() || Emulated() || Sanitized()) {
        GTEST_SKIP() << "needs unshare and strace, and the program without an emulator or a "
                        "sanitizer";
    }
    HostRoot root;
    MakeInstalledRoot(root);
    // Killed at its first flush: its new classes.ini stays behind, named for a process number
    // of the namespace, which names a live process outside it.
    GuardedOptions options;
    options.wrapper = {unshare,
                       "--pid",
                       "--fork",
                       "--",
                       strace,
                       "-f",
                       "-qq",
                       "-o",
                       "/dev/null",
                       "-e",
                       "inject=fsync:signal=KILL:when=1",
                       "--"};
    GuardedResult killed = RunGuarded(root, options);
    ASSERT_NE(root.List(".").find(".xjnew-"), std::string::npos) << root.List(".");
    GuardedResult next = RunGuarded(root);
    EXPECT_TRUE(Ran(next, 0)) << Describe(next);
    EXPECT_EQ(root.List("."), "classes.ini drives");
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

TEST(Leftovers, OnlyNamesOfExactlyTheProgramsFormGo) {
    HostRoot root;
    MakeInstalledRoot(root);
    const std::vector<std::string> lookAlikes = {
        ".xjnew-99999-notes.txt", ".xjnew-1-0.bak", ".xjnew--0", ".xjnew-01-0",
        ".xjnew-5-100",           ".XJNEW-5-0",     ".xjnew-5",  ".xjnew-5-0-1"};
    for (const auto& name : lookAlikes) {
        root.Write("drives/C/" + name, "a user's own");
    }
    root.Write("drives/C/.xjnew-4194305-7", "a dead run's");
    GuardedResult r = RunGuarded(root);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    for (const auto& name : lookAlikes) {
        EXPECT_EQ(root.Read("drives/C/" + name), "a user's own") << name;
    }
    EXPECT_FALSE(root.Exists("drives/C/.xjnew-4194305-7"));
}

TEST(Leftovers, AFifoOfThatNameIsNeverOpened) {
    HostRoot root;
    MakeInstalledRoot(root);
    const std::string fifo = PathIn(root, "drives/C/.xjnew-4194305-0");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // A writer that waits for a reader: an open of the FIFO would let it go.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        (void)!::write(fd, "x", 1);
        ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    GuardedResult r = RunGuarded(root);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer was let go";
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    struct stat st {};
    EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Append-only and immutable places: a directory where nothing could be removed again is
// refused before anything is made there; such a CONFIG.SYS fails its load.

struct Attribute {
    const char* name;
    const char* path;
    const char* flag;
    int status;
};

class FileAttribute : public ::testing::TestWithParam<Attribute> {};

TEST_P(FileAttribute, IsRefusedWithNothingLeftBehind) {
    const Attribute& c = GetParam();
    Volume volume(VolumeKind::Ext4);
    SKIP_UNLESS_MOUNTED(volume);
    const std::string chattr = Tool("chattr");
    if (chattr.empty()) {
        GTEST_SKIP() << "chattr is not installed (e2fsprogs)";
    }
    HostRoot root(volume.Dir());
    MakeInstalledRoot(root);
    ASSERT_TRUE(RunTool({chattr, std::string("+") + c.flag, PathIn(root, c.path)}));
    GuardedResult r = RunGuarded(root);
    const std::string listing = root.List("drives/C");
    ASSERT_TRUE(RunTool({chattr, std::string("-") + c.flag, PathIn(root, c.path)}));
    EXPECT_TRUE(Ran(r, c.status)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigBefore);
    EXPECT_EQ(listing, "CONFIG.SYS ZORLVL.INI");
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, FileAttribute,
    ::testing::Values(Attribute{"AppendOnlyDirectory", "drives/C", "a", 29},
                      Attribute{"ImmutableDirectory", "drives/C", "i", 29},
                      Attribute{"AppendOnlyConfig", "drives/C/CONFIG.SYS", "a", 30},
                      Attribute{"ImmutableConfig", "drives/C/CONFIG.SYS", "i", 30}),
    [](const auto& info) { return std::string(info.param.name); });

// Small limits: the host keeps no large buffer on the stack.
TEST(Limits, ASixtyFourKibibyteStackIsEnough) {
    if (Sanitized() || Emulated()) {
        GTEST_SKIP() << "the sanitizer or the emulator needs a stack of its own";
    }
    HostRoot root;
    MakeInstalledRoot(root);
    GuardedOptions options;
    options.stackLimit = 64 * 1024;
    GuardedResult r = RunGuarded(root, options);
    EXPECT_TRUE(Ran(r, 0)) << Describe(r);
    EXPECT_EQ(root.Read(kConfigPath), kConfigAfter);
}

} // namespace
