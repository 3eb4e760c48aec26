// SPDX-License-Identifier: MIT
// The unified diff that xjmaint-preview shows.
#include "preview/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Diff(const std::string& before, const std::string& after,
                 const preview::DiffStyle& style = {}) {
    std::string out;
    EXPECT_TRUE(preview::UnifiedDiff(before, after, "old", "new", style, out));
    return out;
}

TEST(Diff, EqualTextsGiveNothing) {
    EXPECT_EQ(Diff("", ""), "");
    EXPECT_EQ(Diff("a\nb\n", "a\nb\n"), "");
}

TEST(Diff, HunksAsDiffWritesThem) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
        std::string hunks;
    } cases[] = {
        {"created", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"emptied", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
        {"changed in the middle", "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nX\n5\n6\n7\n",
         "@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-4\n+X\n 5\n 6\n 7\n"},
        {"inserted at the end", "1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\n6\n",
         "@@ -3,3 +3,4 @@\n 3\n 4\n 5\n+6\n"},
        {"inserted at the start", "1\n2\n3\n4\n5\n", "0\n1\n2\n3\n4\n5\n",
         "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n"},
        {"far apart: two hunks", "a\n1\n2\n3\n4\n5\n6\n7\n8\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\n8\nB\n",
         "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n 8\n-b\n+B\n"},
        {"close together: one hunk", "a\n1\n2\n3\n4\nb\n", "A\n1\n2\n3\n4\nB\n",
         "@@ -1,6 +1,6 @@\n-a\n+A\n 1\n 2\n 3\n 4\n-b\n+B\n"},
        {"an insertion far from a removal", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
         "0\n1\n2\n3\n4\n5\n6\n7\n8\n",
         "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n@@ -6,4 +7,3 @@\n 6\n 7\n 8\n-9\n"},
        {"two insertions in one hunk", "1\n2\n3\n4\n5\n6\n7\n", "1\nX\n2\n3\n4\n5\n6\nY\n7\n",
         "@@ -1,7 +1,9 @@\n 1\n+X\n 2\n 3\n 4\n 5\n 6\n+Y\n 7\n"},
        {"no line end at the end", "a\nb", "a\nb\n",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"CR LF and control bytes", "SET HELP=\r\n\x1A", "SET HELP=;D:\\X;\r\n\x1A",
         "@@ -1,2 +1,2 @@\n-SET HELP=\n+SET HELP=;D:\\X;\n ^Z\n\\ No newline at end of file\n"},
        {"escaped: a lone CR, C1, a caret", "A\rB\x9B^\n", "\n",
         "@@ -1 +1 @@\n-A^MB^<9B>^<5E>\n+\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Diff(c.before, c.after), "--- old\n+++ new\n" + c.hunks) << c.name;
    }
}

TEST(Diff, TheShortestEditKeepsMovedLinesApart) {
    // Lines that moved: one removal and one insertion, the rest kept.
    EXPECT_EQ(Diff("a\nb\nc\nd\n", "b\nc\nd\na\n"),
              "--- old\n+++ new\n@@ -1,4 +1,4 @@\n-a\n b\n c\n d\n+a\n");
}

TEST(Diff, NamesAreEscaped) {
    std::string out;
    ASSERT_TRUE(preview::UnifiedDiff("a\n", "b\n", "drives/C/\x1B]0;x\x07",
                                     "\x9B"
                                     "2J",
                                     {}, out));
    EXPECT_EQ(out.substr(0, out.find("@@")), "--- drives/C/^[]0;x^G\n+++ ^<9B>2J\n");
}

TEST(Diff, ColourOnlyWhenAsked) {
    const std::string plain = Diff("a\n", "b\n", {false});
    const std::string coloured = Diff("a\n", "b\n", {true});
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    EXPECT_NE(coloured.find("\033[31m-a\033[m\n"), std::string::npos);
    EXPECT_NE(coloured.find("\033[32m+b\033[m\n"), std::string::npos);
}

TEST(Diff, ExactKeepsEveryByteAndNoColour) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
        std::string hunks;
    } cases[] = {
        {"CR LF and the end marker", "SET HELP=\r\n\x1A", "SET HELP=;D:\\X;\r\n\x1A",
         "@@ -1,2 +1,2 @@\n-SET HELP=\r\n+SET HELP=;D:\\X;\r\n \x1A\n\\ No newline at end of "
         "file\n"},
        {"a lone CR, C1, a caret, a bidirectional override", "A\rB\x9B^\xE2\x80\xAE\n", "\n",
         "@@ -1 +1 @@\n-A\rB\x9B^\xE2\x80\xAE\n+\n"},
        {"a CR at the end without an LF", "a\r", "b\r",
         "@@ -1 +1 @@\n-a\r\n\\ No newline at end of file\n+b\r\n\\ No newline at end of file\n"},
    };
    for (const bool colour : {false, true}) {
        for (const auto& c : cases) {
            std::string out;
            ASSERT_TRUE(preview::UnifiedDiff(c.before, c.after, "drives/C/\x1B]0;x",
                                             "drives/C/\x1B]0;x", {colour, true}, out));
            EXPECT_EQ(out, "--- drives/C/\x1B]0;x\n+++ drives/C/\x1B]0;x\n" + c.hunks) << c.name;
        }
    }
}

// Reads "START[,COUNT]" behind mark in a hunk's header; COUNT is 1 when left out.
bool ParseRange(const std::string& header, const char* mark, unsigned& start, unsigned& count) {
    const std::size_t at = header.find(mark);
    if (at == std::string::npos) {
        return false;
    }
    const char* text = header.c_str() + at + std::strlen(mark);
    char* end = nullptr;
    start = static_cast<unsigned>(std::strtoul(text, &end, 10));
    count = *end == ',' ? static_cast<unsigned>(std::strtoul(end + 1, &end, 10)) : 1;
    return end != text;
}

// Applies a diff of ours to before, checking each hunk's ranges and context on the way.
bool Apply(const std::string& before, const std::string& diff, std::string& after,
           std::size_t& changed) {
    std::vector<std::string> lines;
    std::istringstream in(before);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::istringstream hunks(diff);
    std::string line;
    std::getline(hunks, line); // ---
    std::getline(hunks, line); // +++
    std::size_t at = 0;
    changed = 0;
    after.clear();
    while (std::getline(hunks, line)) {
        unsigned aStart = 0, aCount = 1, bStart = 0, bCount = 1;
        if (!ParseRange(line, "@@ -", aStart, aCount) || !ParseRange(line, " +", bStart, bCount)) {
            return false;
        }
        const std::size_t from = aCount == 0 ? aStart : aStart - 1;
        if (from < at) {
            return false;
        }
        for (; at < from; ++at) {
            after += lines[at] + "\n";
        }
        unsigned seenA = 0, seenB = 0;
        while (seenA < aCount || seenB < bCount) {
            if (!std::getline(hunks, line) || line.empty()) {
                return false;
            }
            const std::string text = line.substr(1);
            if (line[0] != '+') {
                if (at >= lines.size() || lines[at] != text) {
                    return false;
                }
                ++at;
                ++seenA;
            }
            if (line[0] != '-') {
                after += text + "\n";
                ++seenB;
            }
            changed += line[0] != ' ';
        }
    }
    for (; at < lines.size(); ++at) {
        after += lines[at] + "\n";
    }
    return true;
}

// The least number of lines removed and added, by the longest common subsequence.
std::size_t ShortestEdit(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> common(a.size() + 1,
                                                 std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    return a.size() + b.size() - 2 * common[0][0];
}

std::vector<std::string> RandomLines(std::mt19937& random, std::size_t count, unsigned kinds) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back(std::string(1, static_cast<char>('a' + random() % kinds)));
    }
    return lines;
}

std::string Text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(Diff, TheHunksTurnTheOldTextIntoTheNewWithTheFewestChanges) {
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        const unsigned kinds = 2 + round % 5; // few kinds: many equal lines
        const auto a = RandomLines(random, random() % 40, kinds);
        auto b = a;
        // Some edits of the old text, or a text of its own.
        if (round % 4 == 0) {
            b = RandomLines(random, random() % 40, kinds);
        } else {
            for (int edits = static_cast<int>(random() % 6); edits > 0; --edits) {
                const std::size_t at = b.empty() ? 0 : random() % b.size();
                if (random() % 2 == 0 && !b.empty()) {
                    b.erase(b.begin() + static_cast<long>(at));
                } else {
                    b.insert(b.begin() + static_cast<long>(at),
                             std::string(1, 'a' + random() % kinds));
                }
            }
        }
        const std::string diff = Diff(Text(a), Text(b));
        std::string applied;
        std::size_t changed = 0;
        ASSERT_TRUE(Apply(Text(a), diff, applied, changed)) << Text(a) << "--\n" << diff;
        ASSERT_EQ(applied, Text(b)) << diff;
        EXPECT_EQ(changed, ShortestEdit(a, b)) << Text(a) << "--\n" << Text(b) << "--\n" << diff;
    }
}

TEST(Diff, TextsThatDifferEverywhereStillGiveAnExactDiff) {
    // So many changes that the search is cut short: the diff may be longer than the
    // shortest, but applied it gives the new text.
    std::mt19937 random(7);
    const std::string a = Text(RandomLines(random, 30000, 2));
    const std::string b = Text(RandomLines(random, 30000, 2));
    const std::string diff = Diff(a, b);
    std::string applied;
    std::size_t changed = 0;
    ASSERT_TRUE(Apply(a, diff, applied, changed));
    EXPECT_EQ(applied, b);
    EXPECT_LT(changed, 40000u); // not the plain removal and addition of everything
}

} // namespace
