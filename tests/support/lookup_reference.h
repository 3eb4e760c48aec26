// SPDX-License-Identifier: MIT
// The statement lookup as first written: every line's whole comparable form built and compared.
// The lookup must give what this gives, for every text.
#pragma once

#include "config/config.h"

#include <cstring>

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
        NormalizeStatement(line, form, sizeof form);
        if (CompareIgnoringCase(form, key, keyLength) == 0) {
            found = line;
            CopyLine(std::strchr(line, '=') + 1, value, valueSize);
        }
    }
    return found;
}
