// SPDX-License-Identifier: MIT
// A host root in a temporary directory, for the tests: files in, files out, and runs of the
// built xjmaint (or of routines in process) inside it.
#pragma once

#include "support/child_process.h"

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

// Skips a test that only root can arrange, saying what for: the suite also runs as an ordinary
// user.
#define SKIP_UNLESS_ROOT(what)                                                                     \
    if (::geteuid() != 0)                                                                          \
    GTEST_SKIP() << "needs root to " << (what)

// How to run the program: its arguments, and a file size limit (bytes) that makes every
// write beyond it fail, as a full disk would.
struct RunOptions {
    std::vector<std::string> args;
    long fileSizeLimit = -1;
};

// Whether the program runs with a sanitizer's runtime: its memory and its files are not the
// program's own, and it cannot run under a tracer.
inline bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Whether the program runs under an emulator, which a limit or a tracer would bind in its
// place.
inline bool Emulated() {
    return XJMAINT_EMULATOR[0] != '\0';
}

class HostRoot {
  public:
    HostRoot();
    // A host root in a new directory below parent (a volume of a test's own, say).
    explicit HostRoot(const std::string& parent);
    // The directory itself as a host root, left as it is at the end (an overlay's merged view,
    // which goes with its volume).
    struct Adopt {};
    HostRoot(const std::string& dir, Adopt);
    ~HostRoot();
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;

    const std::string& Dir() const {
        return dir_;
    }
    // Paths are relative to the root, '/'-separated; parent directories are made as needed.
    void Write(const std::string& path, const std::string& bytes) const;
    std::optional<std::string> Read(const std::string& path) const;
    bool Exists(const std::string& path) const;
    void MakeDir(const std::string& path) const;
    void Symlink(const std::string& target, const std::string& path) const;
    void SetMode(const std::string& path, unsigned mode) const;
    // The names in a directory of the root, sorted, "." and ".." left out.
    std::string List(const std::string& path) const;

    // The usual installation: boot drive C with the level profile, the module file on D.
    void InstallProduct() const;

    // Runs the built xjmaint with the root as its current directory; returns its exit status,
    // or -1 when it did not exit normally.
    int RunProgram(const RunOptions& options = {}) const;
    // The same in two steps, for runs side by side: starts it and gives its process id...
    int StartProgram(const RunOptions& options = {}) const;
    // ...and waits for it to end, giving its exit status or -1.
    static int WaitProgram(int pid);

  private:
    std::string dir_;
    bool adopted_ = false;
};

// Makes the root the current directory for the routines that run in process, for as long as
// it lives.
class InRoot {
  public:
    explicit InRoot(const HostRoot& root);
    ~InRoot();
    InRoot(const InRoot&) = delete;
    InRoot& operator=(const InRoot&) = delete;

  private:
    int previous_;
};

// A copy of the program at path that every user may run, made once per process: the build
// directory may be closed to other users, as a fresh checkout in a private directory is.
std::string RunnableByAnyone(const std::string& path);

// The level profile of the usual installation.
inline constexpr char kLevelProfile[] = "[ZOR_XJ]\r\n"
                                        "RELEASE=3\r\n"
                                        "PATH=D:\\ZEDUDA\r\n"
                                        "COMPONENTS=[BASE][GUI][DOC]\r\n";
// classes.ini as a run leaves a host that had none.
inline constexpr char kProductRegistry[] = "[Classes]\n"
                                           "XJDisk=xjdesk\n"
                                           "XJPrinter=xjdesk\n"
                                           "XJDirectory=xjdesk\n"
                                           "XJDataFile=xjdesk\n"
                                           "[Replacements]\n"
                                           "DTDisk=XJDisk\n"
                                           "DTPrinter=XJPrinter\n"
                                           "DTFolder=XJDirectory\n"
                                           "DTDataFile=XJDataFile\n";
inline constexpr char kModulePath[] = "drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL";
inline constexpr char kConfigPath[] = "drives/C/CONFIG.SYS";

// Where most whole runs start: the usual installation, a CONFIG.SYS whose SET HELP list lacks
// the product's directory, and a registry that holds another class. A run makes kConfigAfter
// of kConfigBefore.
inline const std::string kConfigBefore = "REM boot configuration\r\nSET HELP=C:\\HELP;\r\n";
inline const std::string kConfigAfter =
    "REM boot configuration\r\nSET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A";
inline const std::string kRegistryBefore = "[Classes]\nOther=othermod\n";
void MakeInstalledRoot(const HostRoot& root);

// Where a file of the root is in the file system.
std::string PathIn(const HostRoot& root, const std::string& path);

// Runs a built program (XJMAINT_PATH or XJMAINT_PREVIEW_PATH) in the root, under the emulator
// where there is one, within the deadline; the preview is given the root. What it printed
// goes to output when asked for.
ChildEnd RunBuiltIn(const HostRoot& root, const char* program, std::string* output = nullptr,
                    int timeoutMs = 20000);
