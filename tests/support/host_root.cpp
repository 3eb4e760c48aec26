// SPDX-License-Identifier: MIT
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// Builds a temporary directory that stands for a host's drives, fills and inspects it through
// paths relative to it, and runs programs with it as their current directory. A HostRoot that made
// its directory empties it in its destructor and leaves the bare directory to an atexit handler,
// while an adopted one is left untouched. Programs run either as a plain fork and wait
// (StartProgram, then WaitProgram) or through RunCommand with a deadline and a log. InRoot moves
// the test process itself into the root, and RunnableByAnyone keeps a per-process cache of program
// copies.
HostRoot::HostRoot() : HostRoot(fs::temp_directory_path().string()) {}

// The directory is neither created nor checked here; adopted_ makes the destructor return before
// it touches anything.
HostRoot::HostRoot(const std::string& dir, Adopt) : dir_(dir), adopted_(true) {}

HostRoot::HostRoot(const std::string& parent) {
    std::string pattern = (fs::path(parent) / "xjmaint-root-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a
    // null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    dir_ = buffer.data();
}

HostRoot::~HostRoot() {
    if (adopted_) {
        return;
    }
    std::error_code ec;
    // Read-only files and directories must not keep the tree from going.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
        // Setting permissions follows a symbolic link, so a link would pass the change on to its
        // target, perhaps outside the root.
        if (!entry.is_symlink()) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // Removes the children one by one rather than dir_ itself, which has to keep its inode for
    // now.
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        fs::remove_all(entry.path(), ec);
    }
    // The empty root itself goes when the process ends: until then its inode cannot be given
    // to the next root, which the host would take for the same host. Roots may end on several
    // threads at once.
    static std::mutex emptiedLock;
    static std::vector<std::string> emptied;
    // Registered after emptied is constructed, so at exit the handler runs before the vector is
    // destroyed. The static initializer registers it once, however many roots end.
    static const bool removesAtExit = std::atexit([] {
                                          const std::lock_guard<std::mutex> hold(emptiedLock);
                                          for (const auto& dir : emptied) {
                                              ::rmdir(dir.c_str());
                                          }
                                      }) == 0;
    if (removesAtExit) {
        const std::lock_guard<std::mutex> hold(emptiedLock);
        emptied.push_back(dir_);
    } else {
        ::rmdir(dir_.c_str());
    }
}

void HostRoot::Write(const std::string& path, const std::string& bytes) const {
    fs::path full = fs::path(dir_) / path;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << full;
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty string, so a test
// can tell the two apart.
std::optional<std::string> HostRoot::Read(const std::string& path) const {
    std::ifstream in(fs::path(dir_) / path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool HostRoot::Exists(const std::string& path) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(fs::path(dir_) / path, ec));
}

void HostRoot::MakeDir(const std::string& path) const {
    fs::create_directories(fs::path(dir_) / path);
}

// The target is stored as given, neither resolved nor checked: a relative one is taken from the
// link's own directory, and it may be missing.
void HostRoot::Symlink(const std::string& target, const std::string& path) const {
    fs::path full = fs::path(dir_) / path;
    fs::create_directories(full.parent_path());
    fs::create_symlink(target, full);
}

void HostRoot::SetMode(const std::string& path, unsigned mode) const {
    ASSERT_EQ(::chmod((fs::path(dir_) / path).c_str(), mode), 0) << path;
}

std::string HostRoot::List(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(dir_) / path)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting makes the result comparable. The order is by
    // character code: "b", "A" and "a" come out as "A a b".
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
}

void HostRoot::InstallProduct() const {
    Write("drives/C/ZORLVL.INI", kLevelProfile);
    Write(kModulePath, "module");
}

void MakeInstalledRoot(const HostRoot& root) {
    root.InstallProduct();
    root.Write(kConfigPath, kConfigBefore);
    root.Write("classes.ini", kRegistryBefore);
}

std::string PathIn(const HostRoot& root, const std::string& path) {
    return root.Dir() + "/" + path;
}

// A failed fork needs no case of its own: StartProgram gives -1, and WaitProgram turns that into
// -1.
int HostRoot::RunProgram(const RunOptions& options) const {
    return WaitProgram(StartProgram(options));
}

int HostRoot::StartProgram(const RunOptions& options) const {
    // Everything the child needs is built before the fork: another thread may hold the
    // allocator's lock at the fork, and the child would wait for it for ever.
    std::vector<char*> argv;
    // A build for another word size runs under its emulator.
    if (Emulated()) {
        argv.push_back(const_cast<char*>(XJMAINT_EMULATOR));
    }
    argv.push_back(const_cast<char*>(XJMAINT_PATH));
    for (const auto& arg : options.args) {
        // The pointers borrow the strings in options.args, which outlive the exec; the casts only
        // suit execvp's signature, which leaves the strings unchanged.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        // 0 is a real limit here, under which no file can grow at all; a negative value leaves the
        // inherited limit and signal action alone.
        if (options.fileSizeLimit >= 0) {
            // SIGXFSZ at its default action: the program itself must keep a write past the
            // limit from ending it, so that the write fails with EFBIG instead.
            ::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (::chdir(dir_.c_str()) != 0) {
            ::_exit(127);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

int HostRoot::WaitProgram(int child) {
    int status = 0;
    // A negative id must not reach waitpid: -1 there means whichever child ends first, and would
    // take the status of a run started alongside.
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    // An exit with 3 gives 3 and a death by signal gives -1. A child that could not enter the root
    // or start the program gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the old directory as a descriptor, so the way back does not depend on its path. The
// current directory belongs to the whole process, so other threads move too, and nested objects
// must end in reverse order.
InRoot::InRoot(const HostRoot& root) : previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(::chdir(root.Dir().c_str()), 0);
}

InRoot::~InRoot() {
    if (previous_ >= 0) {
        EXPECT_EQ(::fchdir(previous_), 0);
        ::close(previous_);
    }
}

std::string RunnableByAnyone(const std::string& path) {
    static std::map<std::string, std::string> copies;
    auto known = copies.find(path);
    if (known != copies.end()) {
        return known->second;
    }
    std::string pattern = (fs::temp_directory_path() / "xjmaint-bin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // The failure is not cached, so the next call for this path tries again.
        return path;
    }
    const fs::path copy = fs::path(pattern) / fs::path(path).filename();
    std::error_code ec;
    fs::copy_file(path, copy, ec);
    // mkdtemp gives the directory mode 0700; without search permission on it, other users could
    // not reach the copy, whatever the copy's own mode.
    fs::permissions(pattern,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    EXPECT_FALSE(ec) << "copy of " << path << ": " << ec.message();
    // As with the emptied roots, registering after copies is constructed makes the handler run
    // before the map is destroyed. Each copy has a directory of its own, so removing its parent
    // takes both.
    static const bool removesAtExit =
        std::atexit([] {
            for (const auto& entry : copies) {
                std::error_code ignored;
                fs::remove_all(fs::path(entry.second).parent_path(), ignored);
            }
        }) == 0;
    static_cast<void>(removesAtExit);
    return copies[path] = copy.string();
}

ChildEnd RunBuiltIn(const HostRoot& root, const char* program, std::string* output, int timeoutMs) {
    std::vector<std::string> args;
    if (Emulated()) {
        args.emplace_back(XJMAINT_EMULATOR);
    }
    args.emplace_back(program);
    // Compared as strings, since equal literals need not share an address.
    if (std::string(program) == XJMAINT_PREVIEW_PATH) {
        args.push_back(root.Dir());
    }
    // The log lies beside the root, not in it, so a listing of the root shows nothing of it: a
    // root /tmp/r logs to /tmp/r-output.
    const std::string log = root.Dir() + "-output";
    const ChildEnd end = RunCommand(args, timeoutMs, root.Dir(), log);
    if (output != nullptr) {
        std::ifstream in(log, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    std::remove(log.c_str());
    return end;
}
