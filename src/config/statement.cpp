// SPDX-License-Identifier: MIT
// Finding a statement in the configuration text.
#include "config/config.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char LINE_ENDS[] = "\r\n\x1A";

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

// Short runs, nearly always empty: a loop costs less here than strspn's setup.
const char* SkipBlanks(const char* position) {
    while (IsBlank(*position)) {
        ++position;
    }
    return position;
}

std::uint32_t LineLength(const char* position) {
    return static_cast<std::uint32_t>(std::strcspn(position, LINE_ENDS));
}

bool IsLineEnd(unsigned char c) {
    return c == '\r' || c == '\n' || c == static_cast<unsigned char>(CTRL_Z) || c == '\0';
}

// The first c in [from, end), or end.
const char* Find(const char* from, const char* end, char c) {
    const void* found = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

// Whether the comparable form (NormalizeStatement) of the line [line, lineEnd) begins with the
// key, which is upper case. The form is worked out only as far as the key reaches.
bool FormBeginsWith(const char* line, const char* lineEnd, const char* key,
                    std::uint32_t keyLength) {
    const char* start = SkipBlanks(line);
    const char* at = start;
    std::uint32_t i = 0;
    for (; i < keyLength && at < lineEnd && !IsBlank(*at); ++i, ++at) {
        if (UpperCase(*at) != key[i]) {
            return false;
        }
    }
    // The separator after a leading SET stays in the form; the run of blanks that may go comes
    // after the next word.
    if (i < keyLength && at == start + 3 && at < lineEnd &&
        CompareIgnoringCase(start, "SET", 3) == 0) {
        if (*at != key[i]) {
            return false;
        }
        for (++i, ++at; i < keyLength && at < lineEnd && !IsBlank(*at); ++i, ++at) {
            if (UpperCase(*at) != key[i]) {
                return false;
            }
        }
    }
    if (i == keyLength) {
        return true;
    }
    // at begins the run of blanks, which leaves the form when the line's first "=" follows it.
    const char* equals = Find(start, lineEnd, '=');
    if (at < equals && equals < lineEnd) {
        at = SkipBlanks(at);
    }
    for (; i < keyLength; ++i, ++at) {
        if (at == lineEnd || UpperCase(*at) != key[i]) {
            return false;
        }
    }
    return true;
}

// The last line in [text, end) whose form begins with the key, or null. end is the text's
// first Ctrl-Z or its NUL, where strcspn stops.
const char* LastLineWithKey(const char* text, const char* end, const char* key,
                            std::uint32_t keyLength) {
    const char* found = nullptr;
    for (const char* line = text; line < end;) {
        const char* lineEnd = line + LineLength(line);
        if (FormBeginsWith(line, lineEnd, key, keyLength)) {
            found = line;
        }
        line = lineEnd;
        while (*line == '\r' || *line == '\n') {
            ++line;
        }
    }
    return found;
}

// Appends the upper-cased bytes [from, to) of a line to out, as far as room allows.
void AppendUpper(char* out, std::uint32_t& used, std::uint32_t room, const char* from,
                 const char* to) {
    for (; from < to && used < room; ++from) {
        out[used++] = UpperCase(*from);
    }
}

} // namespace

const char* NextLine(const char* position) {
    position += LineLength(position);
    while (*position == '\r' || *position == '\n') {
        ++position;
    }
    return (*position == CTRL_Z || *position == '\0') ? nullptr : position;
}

void CopyLine(const char* position, char* out, std::uint32_t outSize) {
    if (outSize == 0) {
        return;
    }
    // Only what fits is looked at: a long line is not walked to its end.
    std::uint32_t length = 0;
    while (length < outSize - 1 && !IsLineEnd(static_cast<unsigned char>(position[length]))) {
        ++length;
    }
    CopyBytes(out, position, length);
    out[length] = '\0';
}

void BuildStatementKey(std::uint16_t kind, const char* /*qualifier*/, char* out) {
    out[0] = '\0';
    if (kind == STMT_SET_HELP) {
        std::strcat(out, "SET HELP");
    }
    std::strcat(out, "=");
}

void NormalizeStatement(const char* line, char* out, std::uint32_t outSize) {
    if (outSize == 0) {
        return;
    }
    // Worked on the line in the text rather than on a copy, so that a line of any length
    // gets the form it would have whole; only the result is cut to the buffer.
    const char* start = SkipBlanks(line);
    const char* end = line + LineLength(line);
    const char* scan = start;
    if (end - start >= 4 && CompareIgnoringCase(start, "SET", 3) == 0 && IsBlank(start[3])) {
        scan = start + 4; // the separator after SET stays
    }
    const char* equals = static_cast<const char*>(std::memchr(start, '=', end - start));
    const char* gap = scan;
    while (gap < end && !IsBlank(*gap)) {
        ++gap;
    }
    const char* gapEnd = gap;
    if (equals != nullptr && gap < equals) {
        while (gapEnd < end && IsBlank(*gapEnd)) {
            ++gapEnd;
        }
    } else {
        gap = end;
        gapEnd = end;
    }
    std::uint32_t used = 0;
    AppendUpper(out, used, outSize - 1, start, gap);
    AppendUpper(out, used, outSize - 1, gapEnd, end);
    out[used] = '\0';
}

const char* FindStatementBefore(const char* text, const char* end, std::uint16_t kind,
                                const char* qualifier, char* value, std::uint32_t valueSize) {
    if (valueSize != 0) {
        value[0] = '\0';
    }
    char key[KEY_BUFFER_SIZE];
    BuildStatementKey(kind, qualifier, key);
    const char* found = LastLineWithKey(text, end, key, TextLength(key));
    if (found != nullptr) {
        CopyLine(std::strchr(found, '=') + 1, value, valueSize);
    }
    return found;
}

const char* FindStatement(const char* text, std::uint16_t kind, const char* qualifier, char* value,
                          std::uint32_t valueSize) {
    // The text ends at its first Ctrl-Z, or at its NUL.
    const char* end = text + TextLength(text);
    return FindStatementBefore(text, Find(text, end, CTRL_Z), kind, qualifier, value, valueSize);
}
