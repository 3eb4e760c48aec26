// SPDX-License-Identifier: MIT
// Child processes with a deadline, for the tests that run tools which can hang (strace, a FUSE
// daemon, a program on a FUSE mount): whatever happens, the test gets its answer in time.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// How a child ended.
struct ChildEnd {
    bool exited = false; // with a status...
    int code = -1;
    int signal = 0;        // ...or killed by a signal
    bool timedOut = false; // killed by the deadline
    bool Status(int c) const {
        return exited && code == c;
    }
    std::string Describe() const {
        if (timedOut) {
            return "timed out";
        }
        return exited ? "exit " + std::to_string(code)
                      : "killed by signal " + std::to_string(signal);
    }
};

inline ChildEnd Ended(int status) {
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

// Waits for a child, killing it (its process group when `group`) once `timeoutMs` have passed.
inline ChildEnd WaitChild(pid_t pid, int timeoutMs, bool group = false) {
    ChildEnd end;
    if (pid <= 0) {
        return end;
    }
    int status = 0;
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd ready{pidFd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&ready, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        end.timedOut = rc == 0;
        ::close(pidFd);
    } else {
        // Without process descriptors (an emulator, an old kernel): look now and then.
        int waited = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < timeoutMs) {
            ::usleep(2000);
            waited += 2;
        }
        end.timedOut = done == 0;
        if (done == pid) {
            return Ended(status);
        }
    }
    if (end.timedOut) {
        ::kill(group ? -pid : pid, SIGKILL);
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return end;
        }
    }
    ChildEnd ended = Ended(status);
    ended.timedOut = end.timedOut;
    return ended;
}

// Starts a command in its own process group, in `dir` when given, its output (both streams)
// to `output`. Everything the child needs is built before the fork, so that a test may call
// this from several threads. A daemon started with `endWithTest` is sent SIGTERM when the
// test's thread ends, however it ends.
inline pid_t StartCommand(const std::vector<std::string>& args, const std::string& dir = "",
                          const std::string& output = "/dev/null", bool endWithTest = false) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (endWithTest && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) {
            ::_exit(126);
        }
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            (!dir.empty() && ::chdir(dir.c_str()) != 0)) {
            ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (child > 0) {
        ::setpgid(child, child); // the child does the same: a kill of the group finds it either way
    }
    return child;
}

inline ChildEnd RunCommand(const std::vector<std::string>& args, int timeoutMs,
                           const std::string& dir = "", const std::string& output = "/dev/null") {
    return WaitChild(StartCommand(args, dir, output), timeoutMs, true);
}
