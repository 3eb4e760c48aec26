// SPDX-License-Identifier: MIT
// The statement lookup as first written: every line's whole comparable form built and compared.
// The lookup and the comparable form must give what these give, for every text.
#pragma once

#include "config/config.h"

#include <algorithm>
#include <cstring>
#include <string>

// The comparable form, built from the whole line: its end and its first "=" found first.
inline void ReferenceNormalizeStatement(const char* line, char* out, std::uint32_t outSize) {
    if (outSize == 0) {
        return;
    }
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    const char* start = line;
    while (isBlank(*start)) {
        ++start;
    }
    const char* end = start + std::strcspn(start, "\r\n\x1A");
    const char* scan = start;
    if (end - start >= 4 && CompareIgnoringCase(start, "SET", 3) == 0 && isBlank(start[3])) {
        scan = start + 4; // the separator after SET stays
    }
    const char* equals = static_cast<const char*>(std::memchr(start, '=', end - start));
    const char* gap = scan;
    while (gap < end && !isBlank(*gap)) {
        ++gap;
    }
    const char* gapEnd = gap;
    if (equals != nullptr && gap < equals) {
        while (gapEnd < end && isBlank(*gapEnd)) {
            ++gapEnd;
        }
    } else {
        gap = end;
        gapEnd = end;
    }
    std::string form(start, gap);
    form.append(gapEnd, end);
    form.resize(std::min<std::size_t>(form.size(), outSize - 1));
    for (std::size_t i = 0; i < form.size(); ++i) {
        out[i] = UpperCase(form[i]);
    }
    out[form.size()] = '\0';
}

inline const char* ReferenceFindStatement(const char* text, std::uint16_t kind,
                                          const char* qualifier, char* value,
                                          std::uint32_t valueSize) {
    if (valueSize != 0) {
        value[0] = '\0';
    }
    const char* found = nullptr;
    char key[KEY_BUFFER_SIZE];
    BuildStatementKey(kind, qualifier, key);
    const std::uint32_t keyLength = TextLength(key);
    char form[LINE_BUFFER_SIZE];
    for (const char* line = text; line != nullptr; line = NextLine(line)) {
        ReferenceNormalizeStatement(line, form, sizeof form);
        if (CompareIgnoringCase(form, key, keyLength) == 0) {
            found = line;
            CopyLine(std::strchr(line, '=') + 1, value, valueSize);
        }
    }
    return found;
}
