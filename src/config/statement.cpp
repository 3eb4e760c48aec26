// SPDX-License-Identifier: MIT
// Finding a statement in the configuration text.
#include "config/config.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char LINE_ENDS[] = "\r\n\x1A";

bool IsBlank(char c) {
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

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == CTRL_Z || c == '\0';
}

// A statement's key text, upper case as the comparable form is.
struct Key {
    char text[KEY_BUFFER_SIZE];
    std::uint32_t length;
    // Where the byte whose occurrences are the lookup's candidates stands: the key's blank,
    // which real texts hold less often than "=" and which, unlike a letter, has no second case
    // to search for; or the "=" of a key without a blank.
    std::uint32_t anchor;
};

void MakeKey(std::uint16_t kind, const char* qualifier, Key& key) {
    BuildStatementKey(kind, qualifier, key.text);
    key.length = TextLength(key.text);
    const char* blank = std::strchr(key.text, ' ');
    key.anchor = blank != nullptr ? static_cast<std::uint32_t>(blank - key.text) : key.length - 1;
}

// Whether the anchor at hit may be the key's in a line that holds the statement. The form drops
// blanks and no other byte, so there the key's blank is the one behind SET: T stands before
// it, and H or the run of blanks that the form drops behind it. Most hits fail here.
bool MayBeKeyAt(const char* text, const char* hit, const Key& key) {
    const std::uint32_t a = key.anchor;
    if (a > 0 && (hit == text || UpperCase(hit[-1]) != key.text[a - 1])) {
        return false;
    }
    return a + 1 == key.length || UpperCase(hit[1]) == key.text[a + 1] || IsBlank(hit[1]);
}

// Whether the comparable form of the line begins with the key. Only as much of the form as
// the key is long is worked out.
bool FormBeginsWith(const char* line, const Key& key) {
    char form[KEY_BUFFER_SIZE];
    NormalizeStatement(line, form, key.length + 1);
    return std::strncmp(form, key.text, key.length) == 0;
}

// The start of the line that holds position. A byte loop: it runs only for the rare hits that
// pass MayBeKeyAt, once per line.
const char* LineStart(const char* text, const char* position) {
    while (position != text && position[-1] != '\r' && position[-1] != '\n') {
        --position;
    }
    return position;
}

// The last line in [text, end) that holds the statement, or null. The search goes forward,
// anchor to anchor: memchr passes the bytes between two at memory speed, so a line costs what
// its blanks cost, a few compares each. A hit that passes MayBeKeyAt has its line compared,
// and the search goes on behind that line.
const char* LastLineWithKey(const char* text, const char* end, const Key& key) {
    const char anchor = key.text[key.anchor];
    const char* found = nullptr;
    const char* from = text;
    while (const void* at = std::memchr(from, anchor, static_cast<std::size_t>(end - from))) {
        const auto* hit = static_cast<const char*>(at);
        from = hit + 1;
        if (MayBeKeyAt(text, hit, key)) {
            const char* line = LineStart(text, hit);
            if (FormBeginsWith(line, key)) {
                found = line;
            }
            from = hit + LineLength(hit);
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
    while (length < outSize - 1 && !IsLineEnd(position[length])) {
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
    // Worked on the line in the text rather than on a copy, so that a line of any length gets
    // the form it would have whole; and only as far as the buffer reaches, so that a long line
    // is not walked to its end for a short form.
    const std::uint32_t room = outSize - 1;
    std::uint32_t used = 0;
    const char* p = SkipBlanks(line);
    if (LowerCase(p[0]) == 's' && LowerCase(p[1]) == 'e' && LowerCase(p[2]) == 't' &&
        IsBlank(p[3])) {
        AppendUpper(out, used, room, p, p + 4); // the separator after SET stays
        p += 4;
    }
    bool equalsBefore = false;
    for (; used < room && !IsBlank(*p) && !IsLineEnd(*p); ++p) {
        equalsBefore = equalsBefore || *p == '=';
        out[used++] = UpperCase(*p);
    }
    // The first run of blanks goes when an "=" follows it in the line and none stands before.
    if (used < room && IsBlank(*p) && !equalsBefore) {
        const char* after = SkipBlanks(p);
        const char* equals = after;
        while (*equals != '=' && !IsLineEnd(*equals)) {
            ++equals;
        }
        if (*equals == '=') {
            p = after;
        }
    }
    for (; used < room && !IsLineEnd(*p); ++p) {
        out[used++] = UpperCase(*p);
    }
    out[used] = '\0';
}

const char* FindStatementBefore(const char* text, const char* end, std::uint16_t kind,
                                const char* qualifier, char* value, std::uint32_t valueSize) {
    if (valueSize != 0) {
        value[0] = '\0';
    }
    Key key{};
    MakeKey(kind, qualifier, key);
    const char* found = LastLineWithKey(text, end, key);
    if (found != nullptr) {
        CopyLine(std::strchr(found, '=') + 1, value, valueSize);
    }
    return found;
}

const char* FindStatement(const char* text, std::uint16_t kind, const char* qualifier, char* value,
                          std::uint32_t valueSize) {
    // The text ends at its first Ctrl-Z, or at its NUL.
    const char* end = text + TextLength(text);
    const void* marker = std::memchr(text, CTRL_Z, static_cast<std::size_t>(end - text));
    return FindStatementBefore(text, marker != nullptr ? static_cast<const char*>(marker) : end,
                               kind, qualifier, value, valueSize);
}
