// SPDX-License-Identifier: MIT
// Runs of the built xjmaint under hostile conditions (limits, closed descriptors, another
// user, a tracer), each watched: a run that does not end in time is killed, so a test that
// meets a hang fails instead of hanging.
#pragma once

#include "support/host_root.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct GuardedOptions {
    // A program that runs xjmaint (strace and its options, say): its arguments before
    // xjmaint's path.
    std::vector<std::string> wrapper;
    long addressSpaceLimit = -1; // bytes, RLIMIT_AS
    // Bytes, RLIMIT_FSIZE. SIGXFSZ is left at its default action: whether a write past the
    // limit kills the run is the program's own business.
    long fileSizeLimit = -1;
    long stackLimit = -1; // bytes, RLIMIT_STACK, which sets the program's stack at its start
    bool closeStandardDescriptors = false; // starts with descriptors 0, 1 and 2 closed
    int uid = -1;                          // runs as uid:gid, with no supplementary groups
    int gid = -1;
    int umask = -1;
    int timeoutSeconds = 30; // then the run and whatever it started are killed
};

struct GuardedResult {
    bool exited = false;   // it ended by exit
    int status = -1;       // its exit status, when it exited
    int signal = 0;        // the signal that ended it, when one did
    bool timedOut = false; // the watchdog killed it
    std::string errors;    // what it wrote to its stderr
};

// Runs xjmaint (or the wrapper) with the root as its current directory.
GuardedResult RunGuarded(const HostRoot& root, const GuardedOptions& options = {});

// How a run ended, in words, for failure messages.
std::string Describe(const GuardedResult& result);

// Whether it ended by exit with status.
inline bool Ran(const GuardedResult& result, int status) {
    return result.exited && result.status == status;
}

// Another process that holds a flock(2) lock (LOCK_SH or LOCK_EX) on a file or directory for
// as long as this object lives.
class LockHolder {
  public:
    LockHolder(const std::string& path, int operation);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t Pid() const {
        return pid_;
    }
    // Whether the lock was taken.
    bool Holding() const {
        return holding_;
    }

  private:
    pid_t pid_ = -1;
    bool holding_ = false;
};
