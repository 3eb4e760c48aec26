// SPDX-License-Identifier: MIT
// The load-edit pipeline on arbitrary file bytes and directories: CONFIG.SYS is written as
// given, loaded through the host and edited; the edit only inserts, inserts the entry and at
// most a statement line, and a second edit changes nothing.
#include "config/config.h"
#include "fuzz/fuzz_root.h"
#include "host/host.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsSubsequence(const std::string& part, const std::string& whole) {
    std::size_t at = 0;
    for (char c : whole) {
        if (at < part.size() && part[at] == c) {
            ++at;
        }
    }
    return at == part.size();
}

std::string Edit(const std::string& text, const std::string& directory) {
    std::string buffer = text;
    buffer.resize(text.size() + TEXT_ROOM, '\0');
    AddPathToStatement(buffer.data(), STMT_SET_HELP, nullptr, directory.c_str(), POS_APPEND);
    return std::string(buffer.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzRoot root;
    // The first byte gives the directory's length; a directory is a path, so it holds no line
    // end, no end marker and no NUL.
    std::size_t length = size == 0 ? 0 : data[0] % 48;
    std::string directory;
    std::size_t at = size == 0 ? 0 : 1;
    for (; at < size && directory.size() < length; ++at) {
        char c = static_cast<char>(data[at]);
        if (c != '\r' && c != '\n' && c != CTRL_Z && c != '\0') {
            directory += c;
        }
    }
    const std::string file(reinterpret_cast<const char*>(data) + at, size - at);
    root.WriteFile("drives/C/CONFIG.SYS", file);

    char* text = nullptr;
    std::uint32_t rc = LoadTextFile("C:\\CONFIG.SYS", &text);
    const bool hasNul = std::memchr(file.data(), '\0', file.size()) != nullptr;
    if (rc != NO_ERROR) {
        if (rc != ERROR_INVALID_DATA || !hasNul) {
            std::abort();
        }
        return 0;
    }
    const std::string loaded(text);
    std::free(text);
    if (hasNul || !IsSubsequence(file, loaded) || loaded.size() > file.size() + 3 ||
        loaded.find(CTRL_Z) == std::string::npos) {
        std::abort();
    }

    const std::string edited = Edit(loaded, directory);
    const std::size_t added = edited.size() - loaded.size();
    const std::size_t entry = directory.size() + 2;
    const std::size_t line = std::strlen("SET HELP=\r\n");
    // The entry (with one or two separators), perhaps behind a created statement line and the
    // line end that the last line needed.
    bool sizeOk = false;
    for (std::size_t lead : {std::size_t{0}, line, line + 2}) {
        for (std::size_t tail : {std::size_t{0}, entry - 1, entry}) {
            sizeOk = sizeOk || added == lead + tail;
        }
    }
    if (edited.size() < loaded.size() || !sizeOk || !IsSubsequence(loaded, edited) ||
        (added != 0 && !directory.empty() && edited.find(directory + ";") == std::string::npos) ||
        Edit(edited, directory) != edited) {
        std::abort();
    }
    // Everything behind the first end marker is carried along unchanged.
    if (edited.substr(edited.find(CTRL_Z)) != loaded.substr(loaded.find(CTRL_Z))) {
        std::abort();
    }
    return 0;
}
