// SPDX-License-Identifier: MIT
// Disks in a virtual machine's container format, made and checked in a test with the
// emulator's own tools (qemu-img, qemu-nbd), each bounded by a deadline and stopped by its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Why containers cannot be tried here, or "" when they can: the tools, and a build with the
// block engine.
std::string ContainerToolsMissing();

// qemu-img convert, from one format to another; options as qemu-img takes them after -o.
bool ConvertImage(const std::string& from, const std::string& fromFormat, const std::string& to,
                  const std::string& toFormat, const std::string& options = "");
// qemu-img create of a disk over a backing file, named as given, of the format given (the
// backing file's header names it; "" leaves it out). Made unchecked: the name may be bad.
bool CreateOverlay(const std::string& path, const std::string& backing,
                   const std::string& backingFormat);
// qemu-img check: "" when the container is clean, or its format has no check; leaked clusters
// allowed when leaks is true. Else what it said.
std::string CheckContainer(const std::string& path, const std::string& format, bool leaks = false);

// Another engine holding the disk open to write, as a running virtual machine does.
class EngineHolder {
  public:
    EngineHolder(const std::string& path, const std::string& format);
    ~EngineHolder();
    EngineHolder(const EngineHolder&) = delete;
    EngineHolder& operator=(const EngineHolder&) = delete;
    bool Holding() const {
        return holding_;
    }

  private:
    pid_t pid_ = -1;
    std::string socket_;
    bool holding_ = false;
};

// Whether any process holds a byte-range lock on the file.
bool AnyRangeLock(const std::string& path);
