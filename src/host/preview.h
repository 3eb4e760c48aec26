// SPDX-License-Identifier: MIT
// The simulated host's preview mode, for xjmaint-preview: the host reads the real host root
// as in any run, but keeps what a run would write instead of writing it. Nothing in the host
// root is written, created, removed or given a new time.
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

// Makes hostRoot the host root and turns the preview mode on; false and the reason when the
// directory cannot be entered.
bool Enter(const char* hostRoot, std::string& reason);
// The host root's absolute path.
std::string RootPath();
// The files that the calls so far would have written, in order, and their content.
const std::vector<WouldWrite>& Writes();
// Where a host path lies on the host root, relative to it; empty when the path does not
// resolve (no such drive or directory).
std::string PathOnRoot(const char* hostPath);
bool OutputIsTerminal();

} // namespace preview
