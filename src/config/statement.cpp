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

// Case is folded as CompareIgnoringCase folds it.
unsigned char Fold(unsigned char c) {
    return static_cast<unsigned char>(LowerCase(static_cast<char>(c)));
}

bool IsLineEnd(unsigned char c) {
    return c == '\r' || c == '\n' || c == static_cast<unsigned char>(CTRL_Z) || c == '\0';
}

// A statement's key text as the lookup compares it.
struct Key {
    unsigned char folded[KEY_BUFFER_SIZE]; // A-Z folded as CompareIgnoringCase folds them
    std::uint32_t length;
    std::uint32_t plain; // the bytes before its first blank
    char upper;          // its first byte in either case
    char lower;
    // Where the byte whose occurrences are the lookup's candidates stands: the key's blank,
    // which real texts hold less often than "=" and which, unlike a letter, has no second case
    // to search for; or the "=" of a key without a blank.
    std::uint32_t anchor;
};

void MakeKey(std::uint16_t kind, const char* qualifier, Key& key) {
    char text[KEY_BUFFER_SIZE];
    BuildStatementKey(kind, qualifier, text);
    key.length = TextLength(text);
    key.plain = key.length;
    for (std::uint32_t i = 0; i < key.length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        key.folded[i] = Fold(c);
        if (IsBlank(c) && key.plain == key.length) {
            key.plain = i;
        }
    }
    key.lower = static_cast<char>(key.folded[0]);
    key.upper = UpperCase(static_cast<char>(key.folded[0]));
    key.anchor = key.plain < key.length ? key.plain : key.length - 1;
}

// Whether the comparable form (NormalizeStatement) of the line whose first character that is
// not a blank or a tab stands at start, and begins the key, begins with the whole key. No key
// byte is a line end and the first is no blank. The form is worked out only as far as the key
// reaches; a line end never equals a key byte, so every compare stops at the line's end at the
// latest.
bool FormBeginsWith(const char* start, const Key& key) {
    const auto* line = reinterpret_cast<const unsigned char*>(start);
    const unsigned char* k = key.folded;
    // Up to the line's first blank, the form is the line's bytes.
    std::uint32_t i = 1;
    while (i < key.plain && Fold(line[i]) == k[i]) {
        ++i;
    }
    if (i == key.length) {
        return true;
    }
    if (!IsBlank(line[i])) {
        return false;
    }
    // The separator after a leading SET stays in the form; the run that may go comes later.
    if (i == 3 && k[0] == 's' && k[1] == 'e' && k[2] == 't') {
        if (line[3] != k[3]) {
            return false;
        }
        for (i = 4; i < key.length && Fold(line[i]) == k[i] && !IsBlank(line[i]); ++i) {
        }
        if (i == key.length) {
            return true;
        }
        if (!IsBlank(line[i])) {
            return false;
        }
    }
    // line[i] begins the run of blanks, which leaves the form when an "=" follows it in the
    // line and none stands before it.
    const unsigned char* rest = line + i;
    if (std::memchr(line, '=', i) == nullptr) {
        const unsigned char* after = rest;
        while (IsBlank(*after)) {
            ++after;
        }
        const unsigned char* equals = after;
        while (*equals != '=' && !IsLineEnd(*equals)) {
            ++equals;
        }
        if (*equals == '=') {
            rest = after;
        }
    }
    for (std::uint32_t j = 0; i < key.length; ++i, ++j) {
        if (Fold(rest[j]) != k[i]) {
            return false;
        }
    }
    return true;
}

// Whether the anchor at hit may be the key's in a line that holds the statement. The form drops
// blanks and no other byte, so there the key's blank is the one behind SET: T stands before
// it, and H or the run of blanks that the form drops behind it. Most hits fail here.
bool MayBeKeyAt(const char* text, const char* hit, const Key& key) {
    const std::uint32_t a = key.anchor;
    if (a > 0 && (hit == text || Fold(static_cast<unsigned char>(hit[-1])) != key.folded[a - 1])) {
        return false;
    }
    const auto next = static_cast<unsigned char>(hit[1]);
    return a + 1 == key.length || Fold(next) == key.folded[a + 1] || IsBlank(next);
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
// its blanks cost, a few compares each. A hit that passes MayBeKeyAt has its line tested whole,
// and the search goes on behind that line.
const char* LastLineWithKey(const char* text, const char* end, const Key& key) {
    const auto anchor = static_cast<char>(key.folded[key.anchor]);
    const char* found = nullptr;
    const char* from = text;
    while (const void* at = std::memchr(from, anchor, static_cast<std::size_t>(end - from))) {
        const auto* hit = static_cast<const char*>(at);
        from = hit + 1;
        if (MayBeKeyAt(text, hit, key)) {
            const char* line = LineStart(text, hit);
            const char* start = SkipBlanks(line);
            if ((*start == key.upper || *start == key.lower) && FormBeginsWith(start, key)) {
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
