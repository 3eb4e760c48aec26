// SPDX-License-Identifier: MIT
// Adding a directory to the path list of a statement.
#include "config/config.h"

#include <cstring>

namespace {

// Whether needle occurs in the length bytes at haystack, A-Z folded; an empty needle always.
bool ContainsIgnoringCase(const char* haystack, std::uint32_t length, const char* needle) {
    const std::uint32_t needleLength = TextLength(needle);
    for (std::uint32_t at = 0; at + needleLength <= length; ++at) {
        if (CompareIgnoringCase(haystack + at, needle, needleLength) == 0) {
            return true;
        }
    }
    return false;
}

// Creates the statement as the text's new last line, before its Ctrl-Z, and returns its start.
char* CreateStatement(char* text, std::uint16_t kind, const char* qualifier) {
    char* marker = std::strchr(text, CTRL_Z);
    // A last line without a line end gets CR LF; a text that is only the marker has no line.
    if (marker != text && marker[-1] != '\n') {
        ReplaceSpan("\r\n", marker, marker);
        marker += 2;
    }
    char line[KEY_BUFFER_SIZE + 2];
    BuildStatementKey(kind, qualifier, line);
    std::strcat(line, "\r\n");
    ReplaceSpan(line, marker, marker);
    return marker;
}

} // namespace

void AddPathToStatement(char* text, std::uint16_t kind, const char* qualifier,
                        const char* directory, std::uint32_t /*position: always appends*/) {
    char value[LINE_BUFFER_SIZE];
    const char* found = FindStatement(text, kind, qualifier, value, sizeof value);
    char* line = nullptr;
    if (found != nullptr) {
        line = text + (found - text);
    } else if (std::strchr(text, CTRL_Z) != nullptr) {
        line = CreateStatement(text, kind, qualifier);
    } else {
        return; // not a loaded text: there is no end to put the statement before
    }
    // The containment test and the end of the value are taken from the text itself, so that
    // a value of any length is searched whole.
    char* valueStart = std::strchr(line, '=') + 1;
    const std::uint32_t valueLength =
        static_cast<std::uint32_t>(std::strcspn(valueStart, "\r\n\x1A"));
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
    ReplaceSpan(entry, insertAt, insertAt);
}
