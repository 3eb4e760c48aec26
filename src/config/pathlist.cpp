// SPDX-License-Identifier: MIT
// Adding a directory to the path list of a statement.
#include "config/config.h"

#include <cstring>
#include <initializer_list>

namespace {

// The needle's letter that is rarest in English text, whose letters path lists are made of: the
// one that the containment test searches for. The first byte when the needle has no letter.
std::uint32_t RarestLetter(const char* needle, std::uint32_t length) {
    for (const char* letter = "ZQXJKVBPYGFWMUCLDRHSNIOATE"; *letter != '\0'; ++letter) {
        for (std::uint32_t i = 0; i < length; ++i) {
            if (UpperCase(needle[i]) == *letter) {
                return i;
            }
        }
    }
    return 0;
}

// Whether needle occurs in the length bytes at haystack, A-Z folded; an empty needle always.
// Its candidates are the places of its rarest letter, found in each case by memchr at memory
// speed, so that a long value costs little more than a short one.
bool ContainsIgnoringCase(const char* haystack, std::uint32_t length, const char* needle) {
    const std::uint32_t needleLength = TextLength(needle);
    if (needleLength == 0) {
        return true;
    }
    if (needleLength > length) {
        return false;
    }
    const std::uint32_t at = RarestLetter(needle, needleLength);
    // Where the letter may stand: the needle around it lies in the haystack.
    const char* first = haystack + at;
    const char* last = first + (length - needleLength);
    const char upper = UpperCase(needle[at]);
    const char lower = LowerCase(needle[at]);
    for (char letter : {upper, lower}) {
        for (const char* from = first; from <= last;) {
            const auto* hit = static_cast<const char*>(
                std::memchr(from, letter, static_cast<std::size_t>(last + 1 - from)));
            if (hit == nullptr) {
                break;
            }
            if (CompareIgnoringCase(hit - at, needle, needleLength) == 0) {
                return true;
            }
            from = hit + 1;
        }
        if (upper == lower) {
            break;
        }
    }
    return false;
}

// The end of the line at position: its first CR or LF before end, or end.
char* LineEnd(char* position, char* end) {
    auto* cr =
        static_cast<char*>(std::memchr(position, '\r', static_cast<std::size_t>(end - position)));
    auto* lf = static_cast<char*>(std::memchr(
        position, '\n', static_cast<std::size_t>((cr != nullptr ? cr : end) - position)));
    return lf != nullptr ? lf : cr != nullptr ? cr : end;
}

// Creates the statement as the text's new last line, before its Ctrl-Z at marker, and returns
// its start; marker and end follow the Ctrl-Z and the NUL.
char* CreateStatement(char* text, char*& marker, char*& end, std::uint16_t kind,
                      const char* qualifier) {
    // A last line without a line end gets CR LF; a text that is only the marker has no line.
    if (marker != text && marker[-1] != '\n') {
        end = InsertText("\r\n", marker, end);
        marker += 2;
    }
    char line[KEY_BUFFER_SIZE + 2];
    BuildStatementKey(kind, qualifier, line);
    std::strcat(line, "\r\n");
    end = InsertText(line, marker, end);
    char* created = marker;
    marker += TextLength(line);
    return created;
}

} // namespace

void AddPathToStatement(char* text, std::uint16_t kind, const char* qualifier,
                        const char* directory, std::uint32_t /*position: always appends*/) {
    // Found once, the text's two ends serve every step: its first Ctrl-Z ends what the lookup
    // searches and is where a statement is created; its NUL ends what an insertion moves.
    char* end = text + TextLength(text);
    char* marker =
        static_cast<char*>(std::memchr(text, CTRL_Z, static_cast<std::size_t>(end - text)));
    if (marker == nullptr) {
        marker = end;
    }
    const char* found = FindStatementBefore(text, marker, kind, qualifier, nullptr, 0);
    char* line = nullptr;
    if (found != nullptr) {
        line = text + (found - text);
    } else if (*marker == CTRL_Z) {
        line = CreateStatement(text, marker, end, kind, qualifier);
    } else {
        return; // not a loaded text: there is no end to put the statement before
    }
    // The containment test and the end of the value are taken from the text itself, so that
    // a value of any length is searched whole.
    char* valueStart = std::strchr(line, '=') + 1;
    const auto valueLength = static_cast<std::uint32_t>(LineEnd(valueStart, marker) - valueStart);
    if (ContainsIgnoringCase(valueStart, valueLength, directory)) {
        return;
    }
    char entry[LINE_BUFFER_SIZE];
    const std::uint32_t directoryLength = TextLength(directory);
    if (directoryLength > sizeof entry - 4) {
        return;
    }
    char* insertAt = valueStart + valueLength;
    while (insertAt > valueStart && (insertAt[-1] == ' ' || insertAt[-1] == '\t')) {
        --insertAt;
    }
    entry[0] = '\0';
    if (insertAt == valueStart || insertAt[-1] != ';') {
        std::strcat(entry, ";");
    }
    std::strcat(entry, directory);
    std::strcat(entry, ";");
    InsertText(entry, insertAt, end);
}
