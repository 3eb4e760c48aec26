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
