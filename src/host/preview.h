// SPDX-License-Identifier: MIT
// The simulated host's preview mode, for xjmaint-preview: the host reads the real host root
// as in any run, but keeps what a run would write instead of writing it. Nothing in the host
// root is written, created, removed, opened for writing or locked.
#pragma once

#include "host/drive_fault.h"
#include "host/refusal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// What a run would do to one file.
struct WouldWrite {
    std::string path; // on the host root, relative to it ("drives/C/CONFIG.SYS")
    bool existed = false;
    std::string before;   // the file as it is
    std::string after;    // the file as a run would leave it
    bool inImage = false; // a file in an image, whose path is no file that patch(1) can edit
};

// What another program's lock, seen in the system's table of locks, would do to a run.
struct LockSighting {
    std::string path;  // on the host root
    bool held = false; // held by process pid; else whether it is cannot be told
    unsigned pid = 0;
    bool partial = false; // the table shows only the holders in this PID namespace
};

// Why a replace would be refused before it writes anything, and why the replace of a file of
// that name was, if it was.
using sim::Refusal;
using sim::RefusalOf;

// What a drive whose name is in drives/ is served from, and why it could not be served.
using sim::DriveFault;
using sim::DriveKind;
using sim::DriveSource;
using sim::DriveTrouble;
using sim::PartitionFacts;

// What drives/ holds for a drive letter: nothing, or a drive, which is served unless its
// trouble says why not; source says what it is, as far as the host found.
struct DriveLook {
    bool named = false;
    DriveTrouble trouble;
    DriveSource source;
    std::string link; // what drives/<letter> says, where it is a symbolic link
};

// What holds the image file that a drive is served from, as the preview met it.
using sim::HoldKind;
using sim::ImageHold;
struct ImageHoldSeen {
    bool held = false;
    std::string image; // drives/<letter>, as the image was first found
    ImageHold hold;
};

// What the host root holds, for naming what is wrong with it.
struct HostFacts {
    bool drives = false;            // a drives/ directory
    bool hostIni = false;           // a host.ini
    std::uint32_t hostIniError = 0; // why host.ini cannot be read: a host error, 0 when it can
    char bootDrive = 'C';           // as host.ini names it, or C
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
// What the host root holds; what drives/ holds for a drive, as a run would find it.
HostFacts LookAtHost();
DriveLook LookAtDrive(char letter);
// What the preview's own process ran short of, so that what it found cannot be trusted: 0,
// ERROR_NOT_ENOUGH_MEMORY or ERROR_TOO_MANY_OPEN_FILES. A file too large for any run is a
// finding instead.
std::uint32_t OwnShortage();
// What holds the image that the drive is served from, as the calls so far met it.
ImageHoldSeen HoldOnDrive(char letter);
// Whether a file of that name in an image was found with its chain of clusters damaged: it
// loops, leaves the volume, reaches a free cluster or ends before the file does.
bool ChainDamaged(std::string_view name);
// Why the class registry's calls failed, or its changes could not be written: 0, or a host
// error. A run then exits as it would otherwise, with the classes unchanged.
std::uint32_t RegistryFailure();
// Where a host path lies on the host root, relative to it, or inside an image ("\CONFIG.SYS in
// the image drives/C"); empty when the path does not resolve (no such drive or directory).
std::string PathOnRoot(const char* hostPath);

// What standard output is. Asked before the host's first call, which opens /dev/null onto a
// closed descriptor.
enum class Output { Closed, Terminal, Other };
Output StandardOutput();
// Whether the environment lets a terminal be coloured: NO_COLOR unset or empty, TERM set and
// not "dumb".
bool ColourAllowed();
// Whether the terminal's locale, as the environment names it, takes UTF-8. Sets the locale's
// character type for the escaping's printable characters when it does; the C locale when not.
bool TakesUtf8();

} // namespace preview
