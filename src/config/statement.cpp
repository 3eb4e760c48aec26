// SPDX-License-Identifier: MIT
// Finding a statement in the configuration text.
#include "config/config.h"

#include <bit>
#include <climits>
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
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool IsLineEnd(unsigned char c) {
    return c == '\r' || c == '\n' || c == static_cast<unsigned char>(CTRL_Z) || c == '\0';
}

// Flags, in the high bit of each byte, exactly the bytes of a word that are below
// Ctrl-Z + 1: line ends, tabs and other controls. No carry crosses from byte to byte.
constexpr std::size_t ONES = SIZE_MAX / UCHAR_MAX;
constexpr std::size_t HIGHS = ONES * (UCHAR_MAX / 2 + 1);
constexpr std::size_t BELOW = ONES * (CTRL_Z + 1);
std::size_t LowBytes(std::size_t word) {
    return ~(((word & ~HIGHS) + (HIGHS - BELOW)) | word) & HIGHS;
}

// The last CR or LF in [text, bound), or null. Two words at a time from the end, and only a
// word that holds a low byte looked at closer: other low bytes are rare in a text.
const char* PreviousLineBreak(const char* text, const char* bound) {
    constexpr std::size_t WORD = sizeof(std::size_t);
    const char* position = bound;
    if (std::endian::native == std::endian::little &&
        static_cast<std::size_t>(bound - text) >= 2 * WORD) {
        const char* first = text + 2 * WORD; // the lowest end of a whole pair of words
        while (position >= first) {
            std::size_t words[2];
            std::memcpy(words, position - 2 * WORD, sizeof words);
            // Cheaper than LowBytes, and sure to see a low byte; it also sees bytes from 0x9B
            // up, which the closer look passes over.
            if ((((words[0] - BELOW) | (words[1] - BELOW)) & HIGHS) == 0) {
                position -= 2 * WORD;
                continue;
            }
            for (int half = 1; half >= 0; --half) {
                const char* base = position - (2 - half) * WORD;
                for (std::size_t low = LowBytes(words[half]); low != 0;) {
                    const int last = (CHAR_BIT * WORD - 1 - std::countl_zero(low)) / CHAR_BIT;
                    if (base[last] == '\r' || base[last] == '\n') {
                        return base + last;
                    }
                    low &= ~(HIGHS & (std::size_t{UCHAR_MAX} << (last * CHAR_BIT)));
                }
            }
            position -= 2 * WORD;
        }
    }
    while (position != text) {
        --position;
        if (*position == '\r' || *position == '\n') {
            return position;
        }
    }
    return nullptr;
}

// A statement's key text as the lookup compares it.
struct Key {
    unsigned char folded[KEY_BUFFER_SIZE]; // A-Z folded as CompareIgnoringCase folds them
    std::uint32_t length;
    std::uint32_t plain; // the bytes before its first blank
    char upper;          // its first byte in either case
    char lower;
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
    key.upper = (key.lower >= 'a' && key.lower <= 'z') ? static_cast<char>(key.lower - 'a' + 'A')
                                                       : key.lower;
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

// Appends the upper-cased bytes [from, to) of a line to out, as far as room allows.
void AppendUpper(char* out, std::uint32_t& used, std::uint32_t room, const char* from,
                 const char* to) {
    for (; from < to && used < room; ++from) {
        char c = *from;
        out[used++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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
    std::uint32_t length = LineLength(position);
    if (length > outSize - 1) {
        length = outSize - 1;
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

const char* FindStatement(const char* text, std::uint16_t kind, const char* qualifier, char* value,
                          std::uint32_t valueSize) {
    if (valueSize != 0) {
        value[0] = '\0';
    }
    Key key;
    MakeKey(kind, qualifier, key);
    // The text ends at its first Ctrl-Z, or at its NUL.
    const char* end = text + TextLength(text);
    if (const void* marker = std::memchr(text, CTRL_Z, static_cast<std::size_t>(end - text))) {
        end = static_cast<const char*>(marker);
    }
    // The last line that holds the statement decides: the walk goes from the end back and stops
    // at the first it meets. Any CR or LF ends a line, so the bytes behind the last one before
    // a line's end are the line; an empty one cannot hold the statement.
    const char* found = nullptr;
    for (const char* lineEnd = end; found == nullptr;) {
        const char* lineBreak = PreviousLineBreak(text, lineEnd);
        const char* line = lineBreak != nullptr ? lineBreak + 1 : text;
        // The form begins with the line's first character that is not a blank or a tab: a
        // line whose first one cannot begin the key is passed over at once.
        const char* start = SkipBlanks(line);
        if ((*start == key.upper || *start == key.lower) && FormBeginsWith(start, key)) {
            found = line;
        }
        if (lineBreak == nullptr) {
            break;
        }
        lineEnd = lineBreak;
    }
    if (found != nullptr) {
        CopyLine(std::strchr(found, '=') + 1, value, valueSize);
    }
    return found;
}
