// SPDX-License-Identifier: MIT
// Path-list insertion on texts in memory: the cases that no CONFIG.SYS reaches.
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A loaded text: the bytes and the room behind them.
std::string Edit(const std::string& before, const std::string& directory) {
    std::string buffer = before;
    buffer.resize(before.size() + TEXT_ROOM, '\0');
    AddPathToStatement(buffer.data(), STMT_SET_HELP, nullptr, directory.c_str(), POS_APPEND);
    return std::string(buffer.c_str());
}

TEST(AddPathToStatement, LfLineEndsAreNotTouched) {
    EXPECT_EQ(Edit("SET HELP=C:\\A\nREM\n\x1A", "D:\\X"), "SET HELP=C:\\A;D:\\X;\nREM\n\x1A");
}

TEST(AddPathToStatement, DirectoryKeepsItsCaseInALineOfAnother) {
    EXPECT_EQ(Edit("set help =  c:\\a \r\n\x1A", "D:\\ZEDUDA\\NETPROG"),
              "set help =  c:\\a;D:\\ZEDUDA\\NETPROG; \r\n\x1A");
}

TEST(AddPathToStatement, EmptyDirectoryIsListedEverywhereButAMissingStatementIsCreated) {
    EXPECT_EQ(Edit("SET HELP=C:\\A\r\n\x1A", ""), "SET HELP=C:\\A\r\n\x1A");
    EXPECT_EQ(Edit("REM\r\n\x1A", ""), "REM\r\nSET HELP=\r\n\x1A");
}

TEST(AddPathToStatement, TextThatIsOnlyTheMarkerGetsTheStatementWithoutARepairedLineEnd) {
    EXPECT_EQ(Edit("\x1A", "D:\\X"), "SET HELP=;D:\\X;\r\n\x1A");
}

TEST(AddPathToStatement, TooLongADirectoryIsNotInserted) {
    const std::string directory(LINE_BUFFER_SIZE, 'd');
    EXPECT_EQ(Edit("SET HELP=C:\\A\r\n\x1A", directory), "SET HELP=C:\\A\r\n\x1A");
    const std::string longest(LINE_BUFFER_SIZE - 4, 'd');
    EXPECT_EQ(Edit("SET HELP=\r\n\x1A", longest), "SET HELP=;" + longest + ";\r\n\x1A");
}

// The containment test looks closer only where the directory's rarest letter stands, in either
// case: the directory counts as listed wherever it stands in the value, in any case.
TEST(AddPathToStatement, DirectoryIsListedWhereverItStandsInAnyCase) {
    const struct {
        const char* directory;
        const char* value;
        bool listed;
    } cases[] = {
        {"D:\\X", "D:\\X;C:\\A", true},
        {"D:\\X", "C:\\A;d:\\x", true},
        {"D:\\X", "C:\\A;D:\\XY;", true},
        {"D:\\X", "C:\\A;D:\\", false},
        {"D:\\X", "X:\\D", false},
        {"D:\\X", "D:", false},
        {"D:\\ZEDUDA", "c:\\a;d:\\zEdUdA", true},
        {"D:\\ZEDUDA", "D:\\ZEDUD;D:\\EDUDA", false},
        {"\\1", "C:\\1;", true},
        {"\\1", "C:\\2", false},
    };
    for (const auto& c : cases) {
        const std::string before = std::string("SET HELP=") + c.value + "\r\n\x1A";
        const std::string added = std::string(";") + c.directory + ";";
        const std::string after =
            c.listed ? before : std::string("SET HELP=") + c.value + added + "\r\n\x1A";
        EXPECT_EQ(Edit(before, c.directory), after) << c.directory << " in " << c.value;
    }
}

// The value's end is looked for in windows that grow: values of any length end at their own
// line end, whichever the text uses, or at the marker.
TEST(AddPathToStatement, LongValuesEndAtTheirLineEndWhateverTheText) {
    for (const std::string eol : {"\r\n", "\n", "\r"}) {
        for (std::size_t length : {255, 256, 767, 768, 5000}) {
            const std::string value(length, 'v');
            EXPECT_EQ(Edit("SET HELP=" + value + eol + "REM" + eol + "\x1A", "D:\\X"),
                      "SET HELP=" + value + ";D:\\X;" + eol + "REM" + eol + "\x1A")
                << length;
        }
    }
    const std::string value(1000, 'v');
    EXPECT_EQ(Edit("SET HELP=" + value + "\x1A" + "\r\nbehind\r\n", "D:\\X"),
              "SET HELP=" + value + ";D:\\X;\x1A\r\nbehind\r\n");
}

TEST(AddPathToStatement, TextWithoutMarkerIsLeftAlone) {
    EXPECT_EQ(Edit("REM\r\n", "D:\\X"), "REM\r\n");
}

TEST(AddPathToStatement, SecondCallAddsNothing) {
    std::string buffer = "REM\r\n\x1A"
                         "after\r\n";
    buffer.resize(buffer.size() + TEXT_ROOM, '\0');
    for (int i = 0; i < 2; ++i) {
        AddPathToStatement(buffer.data(), STMT_SET_HELP, nullptr, "D:\\X", POS_APPEND);
    }
    EXPECT_STREQ(buffer.c_str(), "REM\r\nSET HELP=;D:\\X;\r\n\x1A"
                                 "after\r\n");
}

} // namespace
