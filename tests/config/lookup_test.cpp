// SPDX-License-Identifier: MIT
// Finding a statement and reading its value.
#include "config/config.h"
#include "support/lookup_reference.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>

namespace {

TEST(NormalizeStatement, GivesTheComparableForm) {
    const struct {
        const char* line;
        const char* form;
    } cases[] = {
        {"set help=c:\\doc\\help", "SET HELP=C:\\DOC\\HELP"},
        {"  SET   HELP=x", "SET HELP=X"},
        {"SET HELP  =x", "SET HELP=X"},
        {"SET  HELP =x", "SET HELP =X"},
        {"SET\t HELP=x", "SET\tHELP=X"},
        {"SETX Y=1", "SETXY=1"},
        {"DEVICE = C:\\X.SYS", "DEVICE= C:\\X.SYS"},
        {"\tREM SET HELP=x", "REMSET HELP=X"},
        {"SET HELP", "SET HELP"},
        {"SET HELP=A B\r\nNEXT", "SET HELP=A B"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char form[LINE_BUFFER_SIZE];
        NormalizeStatement(c.line, form, sizeof form);
        EXPECT_STREQ(form, c.form) << '"' << c.line << '"';
    }
}

TEST(NormalizeStatement, FormOfALongLineIsThatOfTheWholeLineCutToTheBuffer) {
    // The "=" stands far behind the buffer's end; the blanks before it still go.
    std::string line = "SET HELP" + std::string(2000, ' ') + "=X";
    char form[LINE_BUFFER_SIZE];
    NormalizeStatement(line.c_str(), form, sizeof form);
    EXPECT_STREQ(form, "SET HELP=X");
    std::string longValue = "set help=" + std::string(3000, 'a');
    NormalizeStatement(longValue.c_str(), form, sizeof form);
    EXPECT_EQ(std::string(form), "SET HELP=" + std::string(LINE_BUFFER_SIZE - 10, 'A'));
}

TEST(BuildStatementKey, SetHelpWhateverTheQualifier) {
    char key[KEY_BUFFER_SIZE];
    BuildStatementKey(STMT_SET_HELP, nullptr, key);
    EXPECT_STREQ(key, "SET HELP=");
    BuildStatementKey(STMT_SET_HELP, "ignored", key);
    EXPECT_STREQ(key, "SET HELP=");
    BuildStatementKey(1, nullptr, key);
    EXPECT_STREQ(key, "=");
}

TEST(NextLine, SkipsAnyRunOfLineEndsAndStopsAtTheMarker) {
    const char* text = "A\r\n\r\n\nB\rC\x1A"
                       "D\r\n";
    const char* b = NextLine(text);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*b, 'B');
    const char* c = NextLine(b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, 'C');
    EXPECT_EQ(NextLine(c), nullptr);
    EXPECT_EQ(NextLine("X\r\n\x1A"), nullptr);
    EXPECT_EQ(NextLine("X"), nullptr); // no marker: the NUL ends the walk too
}

struct LookupCase {
    const char* text;
    int line; // offset of the line found, or -1
    const char* value;
};

void ExpectLookups(std::initializer_list<LookupCase> cases) {
    for (const auto& c : cases) {
        char value[LINE_BUFFER_SIZE] = "stale";
        const char* found = FindStatement(c.text, STMT_SET_HELP, nullptr, value, sizeof value);
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.text), c.line) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    }
}

TEST(FindStatement, FindsTheLastLineThatHoldsTheStatement) {
    ExpectLookups({
        {"SET HELP=C:\\A;\r\nREM\r\n\x1A", 0, "C:\\A;"},
        {"set help = c:\\a ;\r\nSET HELP=second\r\n\x1A", 19, "second"},
        {"set help =  c:\\a \r\n\x1A", 0, "  c:\\a "},
        {"SET  HELP =bad\r\n\x1A", -1, ""},
        {"SET\tHELP=x\r\n\x1A", -1, ""},
        {"SET HELPX=1\r\nREM SET HELP=2\r\n\x1A", -1, ""},
        {"SET HELP=\r\n\x1A", 0, ""},
        {"REM\r\nSET HELP=C:\\A\x1A", 5, "C:\\A"},
        {"SET HELP=a\x1ASET HELP=b\r\n", 0, "a"},
        {"REM\r\n\x1ASET HELP=b\r\n", -1, ""},
        {"\r\n\r\nSET HELP=x\r\n\x1A", 4, "x"},
        {"\x1A", -1, ""},
        {"SET HELP=A=B\n\x1A", 0, "A=B"},
    });
}

// The lookup looks closer only at blanks with a T before them and an H or a blank behind: a
// line is found wherever the one run of blanks that its form drops stands, also when a line
// end of another kind precedes it.
TEST(FindStatement, FindsTheStatementWhereverTheFormDropsItsBlanks) {
    ExpectLookups({
        {"S ET HELP=x\r\n\x1A", 0, "x"},
        {"SE T HELP=x\r\n\x1A", 0, "x"},
        {"SET  HELP=x\r\n\x1A", 0, "x"},
        {"SET \tHELP=x\r\n\x1A", 0, "x"},
        {"SET H ELP=x\r\n\x1A", 0, "x"},
        {"SET HE LP=x\r\n\x1A", 0, "x"},
        {"SET HEL P=x\r\n\x1A", 0, "x"},
        {"SET HELP \t=x\r\n\x1A", 0, "x"},
        {"\t set help=x\x1A", 0, "x"},
        {"X\rSET HELP=a\nSET HELP=b\x1A", 13, "b"},
        {"SE T H ELP=x\r\n\x1A", -1, ""},
        {"SETHELP=x\r\n\x1A", -1, ""},
        {"REM\r\nSET HELP X=1\r\n\x1A", -1, ""},
    });
}

TEST(FindStatement, LongLinesAreFoundAndTheirValueIsCutToTheBuffer) {
    std::string text =
        "REM " + std::string(5000, 'r') + "\r\nSET HELP=" + std::string(2000, 'v') + "\r\n\x1A";
    char value[LINE_BUFFER_SIZE];
    const char* found = FindStatement(text.c_str(), STMT_SET_HELP, nullptr, value, sizeof value);
    EXPECT_EQ(found, text.c_str() + 5006);
    EXPECT_EQ(std::string(value), std::string(LINE_BUFFER_SIZE - 1, 'v'));
}

// Texts made of the pieces that decide a lookup, in random order: the lookup passes most lines
// over after a byte or a few and works out a form only as far as the key reaches, and must
// still find what building every line's whole form finds.
TEST(FindStatement, FindsWhatTheWholeFormsFind) {
    const char* const pieces[] = {
        "SET",         "set",  "SeT",  " ",    "  ", "\t", "HELP",  "help",   "=",
        "\r\n",        "\r",   "\n",   "\x1A", "S",  "X",  "HELPX", "C:\\A;", "SET HELP=",
        "SET  HELP =", "REM ", "\xE4", "E",    "T",  "H",  "LP",    "sE"};
    std::mt19937 random(20261214);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % std::size(pieces)];
        }
        if (round % 100 == 0) {
            text.insert(random() % (text.size() + 1), std::string(1100 + random() % 100, ' '));
        }
        for (std::uint16_t kind : {STMT_SET_HELP, std::uint16_t{1}}) {
            for (std::uint32_t valueSize : {std::uint32_t{LINE_BUFFER_SIZE}, std::uint32_t{4}}) {
                char value[LINE_BUFFER_SIZE];
                char expected[LINE_BUFFER_SIZE];
                const char* found = FindStatement(text.c_str(), kind, nullptr, value, valueSize);
                ASSERT_EQ(found,
                          ReferenceFindStatement(text.c_str(), kind, nullptr, expected, valueSize))
                    << '"' << text << '"';
                ASSERT_STREQ(value, expected) << '"' << text << '"';
            }
        }
    }
}

} // namespace
