// SPDX-License-Identifier: MIT
#include "support/guarded_run.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Forks a child, sets its limits, directory, user and descriptors before the exec, waits for it
// with a deadline and turns the outcome into a GuardedResult that Describe puts into words. Stderr
// travels through a temporary file, which the parent reads back once the child's process group has
// been killed. LockHolder forks too, but its child takes a lock, answers over a pipe and sleeps
// until the destructor kills it.
void SetLimit(int resource, long bytes) {
    // A negative value leaves the inherited limit alone, while 0 is a real limit.
    if (bytes >= 0) {
        rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        ::setrlimit(resource, &limit);
    }
}

std::string ReadAndRemove(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ::unlink(path.c_str());
    return bytes.str();
}

} // namespace

GuardedResult RunGuarded(const HostRoot& root, const GuardedOptions& options) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = options.wrapper;
    if (Emulated()) {
        args.push_back(XJMAINT_EMULATOR);
    }
    // Another user runs a copy that it may reach.
    args.push_back(options.uid >= 0 ? RunnableByAnyone(XJMAINT_PATH) : std::string(XJMAINT_PATH));
    std::vector<char*> argv;
    // The pointers borrow the strings in args, so args must not change from here to the exec.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // stderr goes to a file outside the root, so that the root holds only what the run made.
    std::string errorsPath = ::testing::TempDir() + "xjmaint-stderr-XXXXXX";
    int errorsFd = ::mkstemp(errorsPath.data());
    EXPECT_GE(errorsFd, 0) << std::strerror(errno);

    GuardedResult result;
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0); // the watchdog kills the whole group
        ::signal(SIGXFSZ, SIG_DFL);
        SetLimit(RLIMIT_AS, options.addressSpaceLimit);
        SetLimit(RLIMIT_FSIZE, options.fileSizeLimit);
        SetLimit(RLIMIT_STACK, options.stackLimit);
        // Entered before the user changes, because a root made by mkdtemp has mode 0700 and is
        // closed to others. Failures leave by _exit, which skips the atexit handlers inherited
        // from the parent and their removal of directories.
        if (::chdir(root.Dir().c_str()) != 0) {
            ::_exit(127);
        }
        if (options.umask >= 0) {
            ::umask(static_cast<mode_t>(options.umask));
        }
        // Groups go first: once setresuid has given up root, the process may no longer change
        // them.
        if (options.gid >= 0 && (::setgroups(0, nullptr) != 0 ||
                                 ::setresgid(options.gid, options.gid, options.gid) != 0)) {
            ::_exit(127);
        }
        if (options.uid >= 0 && ::setresuid(options.uid, options.uid, options.uid) != 0) {
            ::_exit(127);
        }
        // errorsFd is closed as well, or the program would inherit it as an extra descriptor;
        // result.errors then stays empty.
        if (options.closeStandardDescriptors) {
            ::close(0);
            ::close(1);
            ::close(2);
            ::close(errorsFd);
        } else if (errorsFd >= 0) {
            ::dup2(errorsFd, 2);
            ::close(errorsFd);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (errorsFd >= 0) {
        ::close(errorsFd);
    }
    EXPECT_GT(child, 0) << std::strerror(errno);
    // Without a child the defaults stand: exited is false, so Ran fails for every status.
    if (child <= 0) {
        return result;
    }
    ::setpgid(child, child); // also here: the child may not have run yet
    const ChildEnd end = WaitChild(child, options.timeoutSeconds * 1000, true);
    // Whatever the run started goes with it.
    ::kill(-child, SIGKILL);
    result.timedOut = end.timedOut;
    result.exited = end.exited;
    result.status = end.code;
    result.signal = end.signal;
    result.errors = ReadAndRemove(errorsPath);
    return result;
}

std::string Describe(const GuardedResult& result) {
    std::ostringstream out;
    if (result.timedOut) {
        out << "killed by the watchdog";
    } else if (result.exited) {
        out << "exit status " << result.status;
    } else {
        out << "killed by signal " << result.signal << " (" << ::strsignal(result.signal) << ")";
    }
    if (!result.errors.empty()) {
        out << ", stderr: \"" << result.errors << "\"";
    }
    return out.str();
}

LockHolder::LockHolder(const std::string& path, int operation) {
    int ready[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
        // Unless operation includes LOCK_NB, flock waits for a conflicting lock to go, and the
        // constructor waits with it.
        char answer = (fd >= 0 && ::flock(fd, operation) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = 'n';
    // The parent's write end is closed by now, so a child that dies without answering gives an end
    // of file and holding_ is false.
    holding_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    EXPECT_TRUE(holding_) << "no lock on " << path;
}

LockHolder::~LockHolder() {
    // After a failed pipe or fork pid_ is -1, and kill(-1) would signal every process it may
    // reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}
