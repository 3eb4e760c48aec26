// SPDX-License-Identifier: MIT
// The in-place text primitives.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A buffer with room behind the text, filled with '#' so that stray writes show.
struct Buffer {
    // The fill must come before the copy, which then lays the text and its NUL over it: "AB" gives
    // A, B, NUL and 61 '#'. Text and NUL together must fit the 64 bytes, since nothing here checks
    // that.
    explicit Buffer(const char* text) {
        std::memset(bytes, '#', sizeof bytes);
        std::memcpy(bytes, text, std::strlen(text) + 1);
    }
    std::string Raw(std::size_t count) const {
        return std::string(bytes, count);
    }
    char bytes[64];
};

TEST(TextLength, CountsBytesBeforeTheNul) {
    EXPECT_EQ(TextLength(""), 0u);
    EXPECT_EQ(TextLength("SET HELP"), 8u);
    std::string big(70000, 'x'); // beyond 16 bits
    EXPECT_EQ(TextLength(big.c_str()), 70000u);
}

TEST(ShiftText, RightOpensAGapThatKeepsTheOldBytes) {
    Buffer b("XYABC");
    // The four bytes "ABC" and NUL move from offset 2 to offset 4. Offsets 2 and 3 keep their old
    // A and B, so the gap is not blanked and a caller has to fill it.
    ShiftText(b.bytes + 2, 2);
    EXPECT_EQ(b.Raw(8), std::string("XYABABC\0", 8));
}

TEST(ShiftText, LeftLeavesTheOldTailBehindTheNewNul) {
    Buffer b("XYABC");
    // The same four bytes now land on offsets 0 to 3, over the XY. Offsets 4 and 5 still hold the
    // old C and NUL, which is why the comparison needs a string with an explicit length.
    ShiftText(b.bytes + 2, -2);
    EXPECT_EQ(b.Raw(6), std::string("ABC\0C\0", 6));
}

TEST(ShiftText, EmptyStringMovesOnlyItsNulAndZeroMovesNothing) {
    Buffer b("AB");
    ShiftText(b.bytes + 2, 1);
    EXPECT_EQ(b.Raw(4), std::string("AB\0\0", 4));
    Buffer c("AB");
    ShiftText(c.bytes, 0);
    EXPECT_EQ(c.Raw(4), std::string("AB\0#", 4));
}

TEST(ShiftText, MovesTextsLongerThanSixteenBits) {
    std::string big(70000, 'a');
    big += "END";
    std::string buffer = big + std::string(100, '\0');
    // The text starts at index 1 and is 70002 bytes long, so a length cut to 16 bits would move
    // only 4466 of them. The 100 spare NULs leave room for the shift by 50.
    ShiftText(buffer.data() + 1, 50);
    EXPECT_EQ(std::string(buffer.c_str() + 51), big.substr(1));
}

TEST(TrimLeading, RemovesOnlyBlanksAndTabs) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{" \t SET HELP=X", "SET HELP=X"},
                 {" \t\t ", ""},
                 {"SET", "SET"},
                 {"", ""},
                 {"\rX", "\rX"},
                 {"\x1A X", "\x1A X"}};
    for (const auto& c : cases) {
        Buffer b(c.in);
        TrimLeading(b.bytes);
        EXPECT_STREQ(b.bytes, c.out) << '"' << c.in << '"';
    }
}

TEST(CopyBytes, CopiesCountBytesAndNoNul) {
    Buffer b("######");
    CopyBytes(b.bytes, "ABCDEF", 0);
    EXPECT_EQ(b.Raw(3), "###");
    // The first three '#' are overwritten and the fourth stays. A terminator written after the
    // count would show there as a NUL.
    CopyBytes(b.bytes, "ABCDEF", 3);
    EXPECT_EQ(b.Raw(4), "ABC#");
}

TEST(ReplaceSpan, InsertsReplacesAndDeletes) {
    const struct {
        const char* text;
        const char* replacement;
        int start;
        int end;
        const char* result;
    } cases[] = {
        {"ABCGHI", "DEF", 3, 3, "ABCDEFGHI"},
        {"ABCDEF", "X", 1, 4, "AXEF"},
        {"ABCD", "", 1, 3, "AD"},
        {"ABCD", "XY", 1, 3, "AXYD"},
        {"ABC", "XYZ", 3, 3, "ABCXYZ"},
        {"", "Q", 0, 0, "Q"},
    };
    for (const auto& c : cases) {
        Buffer b(c.text);
        // The span is half-open: start 1 and end 4 in "ABCDEF" drop BCD and give "AXEF". Equal
        // pointers insert, and both at the NUL append.
        ReplaceSpan(c.replacement, b.bytes + c.start, b.bytes + c.end);
        EXPECT_STREQ(b.bytes, c.result) << c.text << " <- " << c.replacement;
    }
}

TEST(InsertText, MovesTheTextUpToItsNulAndGivesItsNewEnd) {
    const struct {
        const char* text;
        const char* insertion;
        int at;
        const char* result;
    } cases[] = {
        {"ABCGHI", "DEF", 3, "ABCDEFGHI"},
        {"ABC", "XY", 3, "ABCXY"},
        {"ABC", "", 1, "ABC"},
        {"", "Q", 0, "Q"},
    };
    for (const auto& c : cases) {
        Buffer b(c.text);
        // The third argument must point at the text's NUL, and the result points at the new one:
        // inserting three bytes into "ABCGHI" moves the end from 6 to 9.
        char* end = InsertText(c.insertion, b.bytes + c.at, b.bytes + std::strlen(c.text));
        const std::size_t length = std::strlen(c.result);
        EXPECT_EQ(b.Raw(length + 2), std::string(c.result) + '\0' + '#') << c.text;
        EXPECT_EQ(end, b.bytes + length) << c.text;
    }
}

TEST(CaseHelpers, FoldOnlyAsciiLetters) {
    char text[] = "set help=\xE4\xC4z";
    UpperCaseText(text);
    EXPECT_STREQ(text, "SET HELP=\xE4\xC4Z");
    EXPECT_EQ(CompareIgnoringCase("SET HELP=", "set help=", 9), 0);
    EXPECT_NE(CompareIgnoringCase("\xE4", "\xC4", 1), 0);
    EXPECT_LT(CompareIgnoringCase("A", "\xC4", 1), 0); // bytes compare unsigned
    EXPECT_EQ(CompareIgnoringCase("SETX", "SETY", 3), 0);
    // The shorter string's NUL takes part in the comparison and sorts before the T.
    EXPECT_LT(CompareIgnoringCase("SE", "SET", 3), 0);
}

} // namespace
