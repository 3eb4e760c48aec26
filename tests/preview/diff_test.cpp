// SPDX-License-Identifier: MIT
// The unified diff that xjmaint-preview shows.
#include "preview/diff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Diff(const std::string& before, const std::string& after) {
    return preview::UnifiedDiff(before, after, "old", "new", {});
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
        {"no line end at the end", "a\nb", "a\nb\n",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"CR LF and control bytes", "SET HELP=\r\n\x1A", "SET HELP=;D:\\X;\r\n\x1A",
         "@@ -1,2 +1,2 @@\n-SET HELP=\n+SET HELP=;D:\\X;\n ^Z\n\\ No newline at end of file\n"},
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

TEST(Diff, ColourOnlyWhenAsked) {
    const std::string plain = preview::UnifiedDiff("a\n", "b\n", "old", "new", {false});
    const std::string coloured = preview::UnifiedDiff("a\n", "b\n", "old", "new", {true});
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    EXPECT_NE(coloured.find("\033[31m-a\033[m\n"), std::string::npos);
    EXPECT_NE(coloured.find("\033[32m+b\033[m\n"), std::string::npos);
}

} // namespace
