// SPDX-License-Identifier: MIT
// In-place text primitives and byte-string helpers.
#include "config/config.h"

#include <cstring>

// Edits NUL-terminated text inside the caller's buffer; nothing here allocates or checks for room,
// so growth must fit beforehand. ReplaceSpan and TrimLeading move the tail through ShiftText,
// which measures it up to its NUL, while InsertText is told where the text ends. Case changes and
// comparison go byte by byte.
void UpperCaseText(char* text) {
    for (; *text != '\0'; ++text) {
        *text = UpperCase(*text);
    }
}

int CompareIgnoringCase(const char* a, const char* b, std::uint32_t count) {
    const auto* l = reinterpret_cast<const unsigned char*>(a);
    const auto* r = reinterpret_cast<const unsigned char*>(b);
    for (std::uint32_t i = 0; i < count; ++i) {
        const int diff = static_cast<unsigned char>(LowerCase(static_cast<char>(l[i]))) -
                         static_cast<unsigned char>(LowerCase(static_cast<char>(r[i])));
        // Equal bytes that are NUL mean both strings ended together, so a count beyond their
        // length reads nothing further.
        if (diff != 0 || l[i] == '\0') {
            return diff;
        }
    }
    return 0;
}

std::uint32_t TextLength(const char* text) {
    return static_cast<std::uint32_t>(std::strlen(text));
}

void ShiftText(char* position, std::int32_t shift) {
    if (shift == 0) {
        return;
    }
    // Source and target may overlap, hence memmove; the extra byte carries the NUL along.
    std::memmove(position + shift, position, TextLength(position) + std::size_t{1});
}

void TrimLeading(char* text) {
    std::uint32_t blanks = static_cast<std::uint32_t>(std::strspn(text, " \t"));
    if (blanks != 0) {
        ShiftText(text + blanks, -static_cast<std::int32_t>(blanks));
    }
}

void CopyBytes(char* destination, const char* source, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        destination[i] = source[i];
    }
}

void ReplaceSpan(const char* replacement, char* spanStart, char* spanEnd) {
    std::uint32_t replacementLength = TextLength(replacement);
    std::uint32_t spanLength = static_cast<std::uint32_t>(spanEnd - spanStart);
    // The tail moves before the replacement is written, or a longer one would overwrite it: 5
    // bytes for a span of 3 shift it by +2.
    if (replacementLength != spanLength) {
        ShiftText(spanEnd, static_cast<std::int32_t>(replacementLength) -
                               static_cast<std::int32_t>(spanLength));
    }
    CopyBytes(spanStart, replacement, replacementLength);
}

char* InsertText(const char* insertion, char* position, char* end) {
    const std::size_t length = std::strlen(insertion);
    // The + 1 takes the byte at end, the terminator, along.
    std::memmove(position + length, position, static_cast<std::size_t>(end + 1 - position));
    std::memcpy(position, insertion, length);
    return end + length;
}
