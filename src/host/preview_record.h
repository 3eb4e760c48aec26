// SPDX-License-Identifier: MIT
// The preview's record (preview.cpp, locks.cpp): what a run would write, and what the preview
// saw of drives and of others' locks, for its report.
#pragma once

#include "host/internal.h"

#include "host/drive_fault.h"
#include "host/seam.h"

#include <string>

namespace sim {

// Where the entry name of an open directory is, relative to the host root.
std::string PlaceOnRoot(int dirFd, const std::string& name);
// What a run would write to a file whose place on the host root is known (one in an image).
void KeepWouldWriteAt(std::string path, bool existed, std::string before, std::string after);
// Notes a hold by another on the image file st, which drives/<name> names (path).
void NoteImageHold(const FileState& st, std::string path, ImageHold hold);
// Notes a file in an image whose chain of clusters is damaged.
void NoteDamage(const std::string& name);
// Notes what the latest look at a drive found: what it is served from, and why it could not
// be served, or nothing.
void NoteDrive(char letter, const DriveTrouble& trouble, const DriveSource& source);
enum class LockSeen { Free, Held, Unknown };
// Whether another process holds a lock on the file open at fd, by the system's table of
// locks; notes what it saw for the report. Unknown where the table cannot be read or shows
// only some holders.
LockSeen LookUpLock(int fd, int dirFd, const std::string& name, const FileState& st, unsigned& pid);

} // namespace sim
