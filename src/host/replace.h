// SPDX-License-Identifier: MIT
// The all-or-nothing replace (replace.cpp; each drive's methods do the writing): a new file
// beside the old one, put in its place at the commit, and only over a file that is still what
// this process read.
#pragma once

#include "host/internal.h"

#include "host/lock.h"
#include "host/opened_file.h"
#include "host/refusal.h"
#include "host/seam.h"

#include <cstdint>
#include <string>

namespace sim {

struct HostPath;
struct Methods;

// A replace in progress: the old file, held, and the new file beside it. The new file is
// made only once the content is known to differ: a replace with the old bytes writes nothing.
struct Replacement {
    const Methods* methods = nullptr; // its drive's
    Fd dir;
    std::string name;
    std::string key;
    OpenedFile old; // not valid when the file is being created
    std::uint32_t initialSize = 0;
    ExpectedContent expected;
    std::string tempName;
    Fd temp;                   // the new file, once there is one
    std::uint64_t written = 0; // bytes written so far
    bool sameSoFar = false;    // no new file yet: every byte written equals the old file's
    std::uint32_t error = 0;   // the first failed write dooms the replace
    std::string kept;          // the preview's, and an image's: the new content

    Replacement() = default;
    Replacement(Replacement&&) = default;
    Replacement& operator=(Replacement&&) = default;
    // A replace that ends without its commit, however it ends, leaves no new file behind.
    ~Replacement();
    // Removes the new file, if there is one and its name is still it.
    void DiscardNewFile();
    bool Creating() const {
        return !old.Valid();
    }
};

// Refuses the replace before it writes, noting why for the preview's report.
std::uint32_t Refuse(const Replacement& r, Refusal why, std::uint32_t status);

// What this process last saw of a file that it opened with deny read-write, by path key.
void RememberFile(const std::string& key, const FileState& st);
void RememberContent(const std::string& key, const ExpectedContent& content);
void ForgetFile(const std::string& key);
// Whether the file at path may be replaced: it is still the one remembered, unchanged (or
// none is); expected receives what its content must still be.
bool StillRememberedFile(const HostPath& path, ExpectedContent& expected);

// Begins a replace of path with a new file of initialSize bytes. Takes over path.dir. When
// old is valid it is the old file, held, and path.st its state; otherwise the old one is
// opened here (with wait) or, when there is none, the file is created at the commit. out is
// set only when the replace begins.
std::uint32_t BeginReplace(HostPath& path, OpenedFile old, Wait wait, std::uint32_t initialSize,
                           const ExpectedContent& expected, Replacement& out);

} // namespace sim
