// SPDX-License-Identifier: MIT
#include "preview/escape.h"

#include <cstddef>

namespace preview {
namespace {

// The length of the valid UTF-8 sequence at the start of s that stands for a character above
// U+009F, or 0. Overlong forms, surrogates and values above U+10FFFF are not valid.
std::size_t ShowableSequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto continues = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        // U+0080 to U+009F are the C1 controls: C2 80 to C2 9F.
        return continues(1, lead == 0xC2 ? 0xA0 : 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF) ? 4
                                                                                               : 0;
    }
    return 0;
}

void AppendHex(unsigned char c, std::string& out) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += "^<";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
    out += '>';
}

} // namespace

void AppendEscaped(std::string_view bytes, std::string& out) {
    std::size_t plain = 0; // the start of the bytes not yet appended that stand as they are
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if ((c >= 0x20 && c < 0x7F && c != '^') || c == '\t') {
            ++at;
            continue;
        }
        if (c >= 0x80) {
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
