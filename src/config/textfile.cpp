// SPDX-License-Identifier: MIT
// Loading CONFIG.SYS into a text buffer and writing it back.
#include "config/config.h"

#include "host/host.h"

#include <cstdlib>
#include <cstring>

namespace {

// Read-write, deny read-write, and bit 3, which the host's constants leave unnamed.
constexpr std::uint32_t CONFIG_OPEN_MODE =
    OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | 0x0008;

// The last c among the n bytes at text, which hold one. Walked back from the end: a text ends
// with its last line's end and a marker, or nearly so.
const char* LastOf(const char* text, std::uint32_t n, char c) {
    const char* position = text + n - 1;
    while (*position != c) {
        --position;
    }
    return position;
}

// Whether the last line of the n bytes at text gets CR LF: in a text without CR and LF, in
// one whose last LF is followed by a Ctrl-Z and which has no CR, and in one whose last CR is
// followed by a Ctrl-Z and which has no LF. A text that holds both is answered at its first
// line; only one without CR, or without LF, is searched whole, once.
bool LastLineNeedsEnd(const char* text, std::uint32_t n) {
    const bool hasCr = std::memchr(text, '\r', n) != nullptr;
    const bool hasLf = std::memchr(text, '\n', n) != nullptr;
    if (hasCr == hasLf) {
        return !hasCr;
    }
    return LastOf(text, n, hasLf ? '\n' : '\r')[1] == CTRL_Z;
}

// Gives the n bytes read, followed by a NUL, a Ctrl-Z end marker and, in three layouts, a line
// end before it.
void NormalizeEnd(char* text, std::uint32_t n) {
    // A file that ends with a marker, as most do, is not searched for one.
    if ((n == 0 || text[n - 1] != CTRL_Z) && std::memchr(text, CTRL_Z, n) == nullptr) {
        text[n] = CTRL_Z;
        text[n + 1] = '\0';
        ++n;
    }
    if (!LastLineNeedsEnd(text, n)) {
        return;
    }
    if (text[n - 1] == CTRL_Z) {
        // The final Ctrl-Z becomes CR LF Ctrl-Z.
        text[n - 1] = '\r';
        text[n] = '\n';
        text[n + 1] = CTRL_Z;
        text[n + 2] = '\0';
    } else {
        // Bytes stand behind the first marker and the last is not one: overwriting it would
        // lose it, so the line end goes in front of the first marker.
        char* marker = static_cast<char*>(std::memchr(text, CTRL_Z, n));
        InsertText("\r\n", marker, text + n);
    }
}

} // namespace

std::uint32_t LoadTextFile(const char* path, char** text) {
    *text = nullptr;
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    DosError(FERR_DISABLEHARDERR);
    std::uint32_t rc =
        DosOpen(path, &file, &action, 0, FILE_NORMAL,
                OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS, CONFIG_OPEN_MODE, nullptr);
    DosError(FERR_ENABLEHARDERR);
    if (rc != NO_ERROR) {
        return rc == ERROR_OPEN_FAILED ? ERROR_FILE_NOT_FOUND : rc;
    }
    FILESTATUS3 info{};
    rc = DosQueryFileInfo(file, FIL_STANDARD, &info, sizeof info);
    const std::uint32_t size = info.cbFile;
    char* block = nullptr;
    if (rc == NO_ERROR) {
        block = size <= UINT32_MAX - TEXT_ROOM
                    ? static_cast<char*>(std::malloc(std::size_t{size} + TEXT_ROOM))
                    : nullptr;
        rc = block != nullptr ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
    }
    std::uint32_t read = 0;
    if (rc == NO_ERROR && DosRead(file, block, size, &read) != NO_ERROR) {
        rc = ERROR_READ_FAULT;
    }
    // Fewer bytes than the size: the file changed under the load, and the text would be torn.
    if (rc == NO_ERROR && read != size) {
        rc = ERROR_READ_FAULT;
    }
    // A NUL would end the text early: the edit would miss what follows, the store drop it. The
    // text's length shows one, and strlen is the cheapest of the vectorised passes.
    if (rc == NO_ERROR) {
        block[read] = '\0';
        rc = TextLength(block) == read ? NO_ERROR : ERROR_INVALID_DATA;
    }
    if (rc == NO_ERROR) {
        NormalizeEnd(block, read);
    }
    if (DosClose(file) != NO_ERROR) {
        rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc == NO_ERROR) {
        *text = block;
    } else {
        std::free(block);
    }
    return rc;
}

std::uint32_t StoreTextFile(const char* path, char* const* text) {
    std::uint32_t file = 0;
    std::uint32_t action = 0;
    DosError(FERR_DISABLEHARDERR);
    const std::uint32_t length = TextLength(*text);
    std::uint32_t rc = DosOpen(path, &file, &action, length, FILE_NORMAL,
                               OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                               CONFIG_OPEN_MODE, nullptr);
    if (rc == NO_ERROR) {
        std::uint32_t written = 0;
        std::uint32_t writeRc = DosWrite(file, *text, length, &written);
        // The close discards a replace whose write failed; the old file stays.
        std::uint32_t closeRc = DosClose(file);
        rc = (writeRc != NO_ERROR || written != length) ? ERROR_WRITE_FAULT : closeRc;
    }
    DosError(FERR_ENABLEHARDERR);
    return rc;
}
