// SPDX-License-Identifier: MIT
// The escaping of host bytes for a terminal, as the manual page describes it.
#include "preview/escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

TEST(Escape, ShowsEachKindOfByteAsTheManualPageSays) {
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"printable ASCII and backslashes stay", "SET HELP=C:\\HELP;", "SET HELP=C:\\HELP;"},
        {"tab stays", "a\tb", "a\tb"},
        {"C0 controls", std::string("\0\x01\x1A\x1B\x1C\x1D\x1E\x1F\r\n", 10),
         "^@^A^Z^[^\\^]^^^_^M^J"},
        {"DEL", "\x7F", "^?"},
        {"a caret itself", "^A", "^<5E>A"},
        {"CSI and the rest of C1, raw",
         "\x9B"
         "2J\x80\x9F",
         "^<9B>2J^<80>^<9F>"},
        {"C1 written as UTF-8", "\xC2\x85\xC2\x9B", "^<C2>^<85>^<C2>^<9B>"},
        {"valid UTF-8 above C1 stays", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"code page bytes", "\x82t\xE9", "^<82>t^<E9>"},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", "^<C0>^<AF>^<E0>^<80>^<AF>"},
        {"surrogate", "\xED\xA0\x80", "^<ED>^<A0>^<80>"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "^<F4>^<90>^<80>^<80>"},
        {"cut short at the end", "\xE2\x82", "^<E2>^<82>"},
        {"cut short by another byte",
         "\xE2\x82"
         "A",
         "^<E2>^<82>A"},
        {"0xFF", "\xFF", "^<FF>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preview::Escaped(c.bytes), c.shown) << c.name;
    }
}

// Reads the notation back as a person would: a caret begins an escape, anything else is
// itself. Fails on text that the notation cannot have made.
bool Unescape(const std::string& shown, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '^') {
            bytes += shown[i];
            continue;
        }
        if (++i == shown.size()) {
            return false;
        }
        const char c = shown[i];
        if (c == '?') {
            bytes += '\x7F';
        } else if (c >= '@' && c <= '_') {
            bytes += static_cast<char>(c - '@');
        } else if (c == '<' && i + 3 < shown.size() && shown[i + 3] == '>') {
            bytes += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Whether the text is valid UTF-8 holding no control that a terminal obeys but tab.
bool SafeForATerminal(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        std::uint32_t point = c & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = point << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000) ||
            point < 0xA0) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST(Escape, EveryByteIsShownSafelyAndCanBeReadBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    std::string back;
    ASSERT_TRUE(SafeForATerminal(preview::Escaped(all))) << preview::Escaped(all);
    ASSERT_TRUE(Unescape(preview::Escaped(all), back));
    EXPECT_EQ(back, all);

    // Mixtures of the pieces most likely to be mistaken for one another.
    const std::string pieces[] = {"^",    "<",        ">",    "5E",   "\\",       "^<5E>",
                                  "\x1E", "\xC2",     "\x85", "\xA0", "\xE2\x82", "\xAC",
                                  "\xF0", "\x9F\x98", "\x80", "A",    "\t",       "\x7F"};
    std::mt19937 random(13);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            bytes += pieces[random() % std::size(pieces)];
        }
        const std::string shown = preview::Escaped(bytes);
        EXPECT_TRUE(SafeForATerminal(shown)) << shown;
        ASSERT_TRUE(Unescape(shown, back)) << shown;
        ASSERT_EQ(back, bytes) << shown;
    }
}

} // namespace
