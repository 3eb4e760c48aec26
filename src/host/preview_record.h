// SPDX-License-Identifier: MIT
// The preview's record (preview.cpp): what a run would write, and what the preview saw of
// others' locks, for its report.
#pragma once

#include "host/internal.h"

#include "host/drive_fault.h"
#include "host/seam.h"

#include <string>

namespace sim {

// What a run would write to a file whose place on the host root is known (one in an image).
void KeepWouldWriteAt(std::string path, bool existed, std::string before, std::string after);
// Notes a hold by another that the preview saw without the table of locks (a byte-range lock,
// a loop device).
void NoteHold(std::string path, unsigned pid);
// Notes a file in an image whose chain of clusters is damaged.
void NoteDamage(const std::string& name);
// Notes what the latest look at a drive found: why it could not be served, or nothing.
void NoteDrive(char letter, const DriveTrouble& trouble);
enum class LockSeen { Free, Held, Unknown };
// Whether another process holds a lock on the file open at fd, by the system's table of
// locks; notes what it saw for the report. Unknown where the table cannot be read or shows
// only some holders.
LockSeen LookUpLock(int fd, int dirFd, const std::string& name, const FileState& st, unsigned& pid);

} // namespace sim
