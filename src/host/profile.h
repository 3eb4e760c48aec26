// SPDX-License-Identifier: MIT
// Profile text (profile.cpp): [application] sections and name=value entries. Lines end in LF
// or CR LF; names and values are trimmed of blanks and tabs; ';' lines and blank lines are
// comments.
#pragma once

#include "host/internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

struct OpenedFile;

// The line of text that starts at at, without its line end; at moves to the next line.
std::string_view NextProfileLine(std::string_view text, std::size_t& at);
// What a line is: an application's header ([name]), an entry (name=value), or anything else.
enum class ProfileLine { Other, Application, Entry };
ProfileLine ParseProfileLine(std::string_view line, std::string_view& name,
                             std::string_view& value);
std::string_view TrimBlanks(std::string_view s);
// Finds the first value of app/key in a whole text.
bool FindProfileValue(std::string_view text, std::string_view app, std::string_view key,
                      std::string_view& value);
// Finds the first value of app/key, reading the file from its start a piece at a time, so
// that a file of any size costs no more memory than its longest line up to kMaxProfileLine;
// what a line holds beyond that is not read. value receives a copy of the value.
// Keys match exactly, as the profile calls match them, or (the host's own host.ini, where a
// key names a drive) without regard to case, as drive letters do.
constexpr std::size_t kMaxProfileLine = 64 * 1024;
enum class KeyCase { Exact, Ignored };
std::uint32_t FindProfileValueInFile(int fd, std::string_view app, std::string_view key,
                                     std::string& value, bool& found,
                                     KeyCase keys = KeyCase::Exact);
// The same for a file opened by its drive's methods, read from its start.
std::uint32_t FindProfileValueInOpened(OpenedFile& file, std::string_view app, std::string_view key,
                                       std::string& value, bool& found);

} // namespace sim
