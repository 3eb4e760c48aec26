// SPDX-License-Identifier: MIT
// The escaping of host bytes for a terminal, as the manual page describes it.
#include "preview/escape.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

// The escaping as for a terminal whose locale takes UTF-8, or as for one that does not.
class Escape : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (Utf8() && std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
            GTEST_SKIP() << "no C.UTF-8 locale here";
        }
        preview::ShowUtf8(Utf8());
    }
    void TearDown() override {
        preview::ShowUtf8(false);
        std::setlocale(LC_CTYPE, "C");
    }
    static bool Utf8() {
        return GetParam();
    }
};

// Every byte as ^<HH>.
std::string Hex(const std::string& bytes) {
    std::string shown;
    for (const char c : bytes) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "^<%02X>", static_cast<unsigned char>(c));
        shown += escape;
    }
    return shown;
}

// A character in UTF-8.
std::string Utf8Of(char32_t c) {
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | c >> 6);
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | c >> 12);
        bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | c >> 18);
        bytes += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

TEST_P(Escape, ShowsEachKindOfByteAsTheManualPageSays) {
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;     // for a terminal that takes UTF-8
        std::string shownHere; // for one that does not; as shown when empty
    } cases[] = {
        {"printable ASCII and backslashes stay", "SET HELP=C:\\HELP;", "SET HELP=C:\\HELP;", ""},
        {"tab stays", "a\tb", "a\tb", ""},
        {"C0 controls", std::string("\0\x01\x1A\x1B\x1C\x1D\x1E\x1F\r\n", 10),
         "^@^A^Z^[^\\^]^^^_^M^J", ""},
        {"DEL", "\x7F", "^?", ""},
        {"a caret itself", "^A", "^<5E>A", ""},
        {"CSI and the rest of C1, raw",
         "\x9B"
         "2J\x80\x9F",
         "^<9B>2J^<80>^<9F>", ""},
        {"C1 written as UTF-8", "\xC2\x85\xC2\x9B", "^<C2>^<85>^<C2>^<9B>", ""},
        {"printable UTF-8 stays where the terminal takes it",
         "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80",
         "^<C3>^<A9>^<E2>^<82>^<AC>^<E4>^<B8>^<AD>^<F0>^<9F>^<98>^<80>"},
        {"a combining accent is seen on its letter", "e\xCC\x81", "e\xCC\x81", "e^<CC>^<81>"},
        {"a reversed line cannot pass for another", "REM \xE2\x80\xAE;TOOR\\:C=PLEH TES",
         "REM ^<E2>^<80>^<AE>;TOOR\\:C=PLEH TES", ""},
        {"a zero-width space inside a name",
         "SET HE\xE2\x80\x8BLP=", "SET HE^<E2>^<80>^<8B>LP=", ""},
        {"a no-break space for a space", "SET\xC2\xA0HELP=", "SET^<C2>^<A0>HELP=", ""},
        {"unassigned: not printable in the locale", "\xCD\xB8", "^<CD>^<B8>", ""},
        {"code page bytes", "\x82t\xE9", "^<82>t^<E9>", ""},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", "^<C0>^<AF>^<E0>^<80>^<AF>", ""},
        {"surrogate", "\xED\xA0\x80", "^<ED>^<A0>^<80>", ""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "^<F4>^<90>^<80>^<80>", ""},
        {"cut short at the end", "\xE2\x82", "^<E2>^<82>", ""},
        {"cut short by another byte",
         "\xE2\x82"
         "A",
         "^<E2>^<82>A", ""},
        {"0xFF", "\xFF", "^<FF>", ""},
    };
    for (const auto& c : cases) {
        const std::string& shown = Utf8() || c.shownHere.empty() ? c.shown : c.shownHere;
        EXPECT_EQ(preview::Escaped(c.bytes), shown) << c.name;
    }
}

// Characters that show nothing, rearrange what is around them, break the line, or pass for a
// space: never raw, whatever the locale's tables call them.
TEST_P(Escape, NoCharacterThatHidesOrMovesTextStandsRaw) {
    const struct {
        char32_t first;
        char32_t last;
    } ranges[] = {
        {0x200B, 0x200F},                       // zero-width space, joiners, direction marks
        {0x2028, 0x2029},                       // line and paragraph separators
        {0x202A, 0x202E},                       // embeddings and overrides
        {0x2060, 0x2060},                       // word joiner
        {0x2061, 0x2064},                       // invisible operators
        {0x2066, 0x2069},                       // isolates
        {0x206A, 0x206F},                       // deprecated format characters
        {0xFEFF, 0xFEFF},                       // byte order mark
        {0x00AD, 0x00AD},                       // soft hyphen
        {0x034F, 0x034F},                       // combining grapheme joiner
        {0x061C, 0x061C},                       // Arabic letter mark
        {0x180E, 0x180E},                       // Mongolian vowel separator
        {0xFE00, 0xFE0F},                       // variation selectors
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, // tags
        {0x00A0, 0x00A0},   {0x2000, 0x200A},   {0x202F, 0x202F},
        {0x205F, 0x205F},   {0x3000, 0x3000}, // spaces that are not the space
    };
    for (const auto& range : ranges) {
        for (char32_t c = range.first; c <= range.last; ++c) {
            const std::string bytes = Utf8Of(c);
            EXPECT_EQ(preview::Escaped("A" + bytes + "B"), "A" + Hex(bytes) + "B")
                << std::hex << "U+" << static_cast<unsigned>(c);
        }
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
bool SafeForATerminal(const std::string& text, bool utf8) {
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
        // Nothing that rearranges or hides text, and nothing above 0x7F for a terminal that
        // takes no UTF-8.
        if ((point >= 0x200B && point <= 0x200F) || (point >= 0x2028 && point <= 0x202E) ||
            (point >= 0x2060 && point <= 0x206F) || point == 0xFEFF || !utf8) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST_P(Escape, EveryByteIsShownSafelyAndCanBeReadBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    std::string back;
    ASSERT_TRUE(SafeForATerminal(preview::Escaped(all), Utf8())) << preview::Escaped(all);
    ASSERT_TRUE(Unescape(preview::Escaped(all), back));
    EXPECT_EQ(back, all);

    // Mixtures of the pieces most likely to be mistaken for one another.
    const std::string pieces[] = {"^",
                                  "<",
                                  ">",
                                  "5E",
                                  "\\",
                                  "^<5E>",
                                  "\x1E",
                                  "\xC2",
                                  "\x85",
                                  "\xA0",
                                  "\xE2\x82",
                                  "\xAC",
                                  "\xF0",
                                  "\x9F\x98",
                                  "\x80",
                                  "A",
                                  "\t",
                                  "\x7F",
                                  "\xE2\x80\xAE",
                                  "\xE2\x80",
                                  "\xAE",
                                  "\xEF\xBB\xBF",
                                  "\xE2\x81\xA6",
                                  "\xC3\xA9"};
    std::mt19937 random(13);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            bytes += pieces[random() % std::size(pieces)];
        }
        const std::string shown = preview::Escaped(bytes);
        EXPECT_TRUE(SafeForATerminal(shown, Utf8())) << shown;
        ASSERT_TRUE(Unescape(shown, back)) << shown;
        ASSERT_EQ(back, bytes) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, Escape, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Utf8" : "NotUtf8"; });

} // namespace
