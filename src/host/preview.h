// SPDX-License-Identifier: MIT
// The simulated host's preview mode, for xjmaint-preview: the host reads the real host root
// as in any run, but keeps what a run would write instead of writing it. Nothing in the host
// root is written, created, removed, opened for writing or locked.
#pragma once

#include <string>
#include <vector>

namespace preview {

// What a run would do to one file.
struct WouldWrite {
    std::string path; // on the host root, relative to it ("drives/C/CONFIG.SYS")
    bool existed = false;
    std::string before; // the file as it is
    std::string after;  // the file as a run would leave it
};

// What another program's lock, seen in the system's table of locks, would do to a run.
struct LockSighting {
    std::string path;  // on the host root
    bool held = false; // held by process pid; else whether it is cannot be told
    unsigned pid = 0;
};

// Makes hostRoot the host root and starts the host in its preview mode, before any other host
// call; false and the reason when the directory cannot be entered.
bool Enter(const char* hostRoot, std::string& reason);
// The host root's absolute path.
std::string RootPath();
// The files that the calls so far would have written, in order, and their content.
const std::vector<WouldWrite>& Writes();
// The locks of others that the calls so far met, and the files whose locks could not be told.
const std::vector<LockSighting>& LocksSeen();
// Where a host path lies on the host root, relative to it; empty when the path does not
// resolve (no such drive or directory).
std::string PathOnRoot(const char* hostPath);

// What standard output is. Asked before the host's first call, which opens /dev/null onto a
// closed descriptor.
enum class Output { Closed, Terminal, Other };
Output StandardOutput();
// Whether the environment lets a terminal be coloured: NO_COLOR unset or empty, TERM set and
// not "dumb".
bool ColourAllowed();

} // namespace preview
