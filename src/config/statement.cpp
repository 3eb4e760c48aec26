// Finding a statement in the configuration text.
#include "config/config.h"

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
    const char* found = nullptr;
    char key[KEY_BUFFER_SIZE];
    BuildStatementKey(kind, qualifier, key);
    const std::uint32_t keyLength = TextLength(key);
    char form[LINE_BUFFER_SIZE];
    // The walk runs to the end: the last line that holds the statement decides.
    for (const char* line = text; line != nullptr; line = NextLine(line)) {
        // The form begins with the line's first character that is not a blank or a tab: a
        // line whose first one cannot begin the key is passed over without building the form.
        if (CompareIgnoringCase(SkipBlanks(line), key, 1) != 0) {
            continue;
        }
        NormalizeStatement(line, form, sizeof form);
        if (CompareIgnoringCase(form, key, keyLength) == 0) {
            found = line;
            const char* equals = std::strchr(line, '=');
            CopyLine(equals + 1, value, valueSize);
        }
    }
    return found;
}
