// SPDX-License-Identifier: MIT
#include "preview/escape.h"

#include <cstddef>
#include <cwctype>

namespace preview {
namespace {

bool utf8 = false;

// Unicode's default-ignorable code points and its other format characters, which a terminal
// draws as nothing or lets rearrange their neighbours; the line and paragraph separators; and
// the spaces other than the space, which look like it and are not. The C library calls most of
// them printable, so they are named here.
constexpr struct {
    char32_t first;
    char32_t last;
} kHidden[] = {
    {0x00A0, 0x00A0},   // no-break space
    {0x00AD, 0x00AD},   // soft hyphen
    {0x034F, 0x034F},   // combining grapheme joiner
    {0x0600, 0x0605},   // Arabic signs spanning the digits after them
    {0x061C, 0x061C},   // Arabic letter mark
    {0x06DD, 0x06DD},   // Arabic end of ayah
    {0x070F, 0x070F},   // Syriac abbreviation mark
    {0x0890, 0x0891},   // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},   // Arabic disputed end of ayah
    {0x115F, 0x1160},   // Hangul fillers
    {0x1680, 0x1680},   // Ogham space mark
    {0x17B4, 0x17B5},   // Khmer inherent vowels
    {0x180B, 0x180F},   // Mongolian variation selectors and vowel separator
    {0x2000, 0x200F},   // spaces, zero-width space and joiners, direction marks
    {0x2028, 0x202F},   // line and paragraph separators, embeddings, overrides, a space
    {0x205F, 0x206F},   // a space, word joiner, invisible operators, isolates, old controls
    {0x3000, 0x3000},   // ideographic space
    {0x3164, 0x3164},   // Hangul filler
    {0xFE00, 0xFE0F},   // variation selectors
    {0xFEFF, 0xFEFF},   // zero-width no-break space, the byte order mark
    {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},   // reserved ignorables, interlinear annotation controls
    {0x110BD, 0x110BD}, // Kaithi number sign
    {0x110CD, 0x110CD}, // Kaithi number sign above
    {0x13430, 0x1343F}, // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3}, // shorthand format controls
    {0x1D173, 0x1D17A}, // musical symbol format controls
    {0xE0000, 0xE0FFF}, // tags, variation selectors supplement
};

// Whether the character is one of those above.
bool Hidden(char32_t c) {
    for (const auto& range : kHidden) {
        if (c < range.first) {
            return false;
        }
        if (c <= range.last) {
            return true;
        }
    }
    return false;
}

// The character of the valid UTF-8 sequence at the start of s, and its length; 0 when there is
// none. Overlong forms, surrogates and values above U+10FFFF are not valid.
std::size_t Decode(std::string_view s, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto continues = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    const auto tail = [&](std::size_t length) {
        for (std::size_t i = 1; i < length; ++i) {
            c = c << 6 | (byte(i) & 0x3F);
        }
        return length;
    };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        c = lead & 0x1F;
        return continues(1, 0x80, 0xBF) ? tail(2) : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        c = lead & 0x0F;
        return continues(1, low, high) && continues(2, 0x80, 0xBF) ? tail(3) : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        c = lead & 0x07;
        return continues(1, low, high) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF)
                   ? tail(4)
                   : 0;
    }
    return 0;
}

// The length of the sequence at the start of s that stands as it is on a UTF-8 terminal, or 0.
std::size_t ShowableSequence(std::string_view s) {
    char32_t c = 0;
    const std::size_t length = Decode(s, c);
    // The C1 controls, U+0080 to U+009F, are not printable in any locale; the check is the
    // locale's, so it is made here too.
    if (length == 0 || c < 0xA0 || Hidden(c) || std::iswprint(static_cast<std::wint_t>(c)) == 0) {
        return 0;
    }
    return length;
}

void AppendHex(unsigned char c, std::string& out) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += "^<";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
    out += '>';
}

} // namespace

void ShowUtf8(bool on) {
    utf8 = on;
}

void AppendEscaped(std::string_view bytes, std::string& out) {
    std::size_t plain = 0; // the start of the bytes not yet appended that stand as they are
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if ((c >= 0x20 && c < 0x7F && c != '^') || c == '\t') {
            ++at;
            continue;
        }
        if (c >= 0x80 && utf8) {
            const std::size_t length = ShowableSequence(bytes.substr(at));
            if (length != 0) {
                at += length;
                continue;
            }
        }
        out.append(bytes.substr(plain, at - plain));
        if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + '@');
        } else if (c == 0x7F) {
            out += "^?";
        } else {
            AppendHex(c, out);
        }
        plain = ++at;
    }
    out.append(bytes.substr(plain));
}

std::string Escaped(std::string_view bytes) {
    std::string out;
    AppendEscaped(bytes, out);
    return out;
}

} // namespace preview
