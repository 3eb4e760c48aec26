// SPDX-License-Identifier: MIT
// CONFIG.SYS edited end to end: the built xjmaint run in a host root where the graphical
// component is installed, byte for byte.
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the program on a CONFIG.SYS in a host root of its own and compares the bytes it leaves and
// the status it returns. The edit adds kEntry to the last SET HELP statement before the first
// marker Z, or creates that statement if there is none. The table of EditCases feeds one
// parameterised test; the single tests add long and large texts, files that cannot be read or
// stored, and another boot drive. Status 0 stands for a finished run, 30 for a CONFIG.SYS that
// could not be loaded and 29 for one that could not be stored.
const std::string kEntry = "D:\\ZEDUDA\\NETPROG";
// The byte that ends the text. Statements behind the first one are not looked at, but their bytes
// are kept.
const std::string Z = "\x1A";

// The name also becomes part of the test's name, so it has to stay unique once its punctuation is
// replaced.
struct EditCase {
    const char* name;
    std::string before;
    std::string after;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Help(const std::string& value) {
    return "SET HELP=" + value;
}

// The entry goes behind the last character of the value that is no blank, with a separator before
// it unless one stands there, and one after it. So "C:\A  " becomes "C:\A;D:\ZEDUDA\NETPROG;  ",
// and an empty value gets a leading separator too. An entry found anywhere in the value, in any
// case, even inside a longer path, counts as listed and nothing changes.
std::vector<EditCase> EditCases() {
    const std::string e = kEntry;
    // A statement is recognised with one run of blanks dropped: "SET HELP  =x" matches, while "SET
    // HELP =bad" keeps its second run, does not match and gets a new statement behind it. The
    // extra CR LF in "LF line ends" and "only the marker" comes from loading the file; the
    // insertion alone, as pathlist_test.cpp runs it, adds none.
    return {
        // Values before and after.
        {"value", Help("C:\\A") + "\r\n" + Z, Help("C:\\A;" + e + ";") + "\r\n" + Z},
        {"value ending in separator", Help("C:\\A;") + "\r\n" + Z,
         Help("C:\\A;" + e + ";") + "\r\n" + Z},
        {"separator then blanks", Help("C:\\A; \t ") + "\r\n" + Z,
         Help("C:\\A;" + e + "; \t ") + "\r\n" + Z},
        {"two trailing blanks", Help("C:\\A  ") + "\r\n" + Z,
         Help("C:\\A;" + e + ";  ") + "\r\n" + Z},
        {"trailing tab", Help("C:\\A\t") + "\r\n" + Z, Help("C:\\A;" + e + ";\t") + "\r\n" + Z},
        {"empty value", Help("") + "\r\n" + Z, Help(";" + e + ";") + "\r\n" + Z},
        {"blanks only", Help("   ") + "\r\n" + Z, Help(";" + e + ";   ") + "\r\n" + Z},
        {"listed in another case", Help("c:\\a;d:\\zeduda\\netprog") + "\r\n" + Z,
         Help("c:\\a;d:\\zeduda\\netprog") + "\r\n" + Z},
        {"listed as part of a longer one", Help("C:\\A;" + e + "2;") + "\r\n" + Z,
         Help("C:\\A;" + e + "2;") + "\r\n" + Z},
        // Whole texts.
        {"created after a complete last line", "REM X\r\n" + Z,
         "REM X\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"created after a last line without end", "REM X" + Z,
         "REM X\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"created after a bare CR", "REM X\r" + Z,
         "REM X\r\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"created after an empty line", "\r\n" + Z, "\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"created before the first marker", "REM\r\n" + Z + Help("X") + "\r\n",
         "REM\r\n" + Help(";" + e + ";") + "\r\n" + Z + Help("X") + "\r\n"},
        {"last line without end", "REM\r\n" + Help("C:\\A") + Z,
         "REM\r\n" + Help("C:\\A;" + e + ";") + Z},
        {"only the last statement", Help("C:\\A") + "\r\n" + Help("C:\\B;") + "\r\n" + Z,
         Help("C:\\A") + "\r\n" + Help("C:\\B;" + e + ";") + "\r\n" + Z},
        {"listed only in an earlier statement", Help(e) + "\r\n" + Help("C:\\B") + "\r\n" + Z,
         Help(e) + "\r\n" + Help("C:\\B;" + e + ";") + "\r\n" + Z},
        {"listed in the last statement", Help("C:\\B") + "\r\n" + Help(e) + "\r\n" + Z,
         Help("C:\\B") + "\r\n" + Help(e) + "\r\n" + Z},
        {"own case kept", "set help =  c:\\a \r\n" + Z, "set help =  c:\\a;" + e + "; \r\n" + Z},
        {"LF line ends", Help("C:\\A") + "\nREM\n" + Z,
         Help("C:\\A;" + e + ";") + "\nREM\n\r\n" + Z},
        // Lookups.
        {"blanks around the name", "  SET   HELP=x\r\n" + Z, "  SET   HELP=x;" + e + ";\r\n" + Z},
        {"blanks before the equals sign", "SET HELP  =x\r\n" + Z,
         "SET HELP  =x;" + e + ";\r\n" + Z},
        {"two runs of blanks", "SET  HELP =bad\r\n" + Z,
         "SET  HELP =bad\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"tab after SET", "SET\tHELP=x\r\n" + Z,
         "SET\tHELP=x\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"other statements", "SET HELPX=1\r\nREM SET HELP=2\r\n" + Z,
         "SET HELPX=1\r\nREM SET HELP=2\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"statement behind the marker only", Help("a") + Z + Help("b") + "\r\n",
         Help("a;" + e + ";") + Z + Help("b") + "\r\n"},
        {"leading empty lines", "\r\n\r\n" + Help("x") + "\r\n" + Z,
         "\r\n\r\n" + Help("x;" + e + ";") + "\r\n" + Z},
        {"only the marker", Z, "\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        // Loads: the end normalisation, then the edit.
        {"empty file", "", "\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"one line, no end, no marker", "X", "X\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"no marker", "X\r\n", "X\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"no marker, last line without end", "X\r\nY",
         "X\r\nY\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"LF only, no marker", "X\nY\n", "X\nY\n\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"LF only, last line without end", "X\nY", "X\nY\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"CR only", "X\r", "X\r\r\n" + Help(";" + e + ";") + "\r\n" + Z},
        {"bytes behind the marker, last not a marker", "X" + Z + "YZ",
         "X\r\n" + Help(";" + e + ";") + "\r\n" + Z + "YZ"},
        {"bytes behind the marker, last a marker", "X" + Z + "Y" + Z,
         "X\r\n" + Help(";" + e + ";") + "\r\n" + Z + "Y\r\n" + Z},
        {"high bytes kept", "REM \xE4\xF6\xFC\r\n" + Help("C:\\\xC4") + "\r\n" + Z,
         "REM \xE4\xF6\xFC\r\n" + Help("C:\\\xC4;" + e + ";") + "\r\n" + Z},
    };
}

class HelpPathEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(HelpPathEdit, GivesTheseBytesOnce) {
    const EditCase& c = GetParam();
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, c.before);
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), c.after);
    // The second run finds the entry listed, so the same bytes must come out again; an edit that
    // missed its own entry would grow the file with every run.
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), c.after);
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI"); // no temporary file stays
}

INSTANTIATE_TEST_SUITE_P(Texts, HelpPathEdit, ::testing::ValuesIn(EditCases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : std::string(info.param.name)) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "LF only, no marker" becomes LF_only__no_marker. The cast is
                                 // needed because isalnum is undefined for negative char values.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(HelpPath, OverviewExample) {
    HostRoot root;
    root.InstallProduct();
    // The value already ends in a separator, so none is added before the entry. The file has no
    // marker, and the result shows one added at its end.
    root.Write(kConfigPath, "SET HELP=C:\\HELP;\r\n");
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(root.RunProgram(), 0);
        EXPECT_EQ(root.Read(kConfigPath), "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A");
    }
}

TEST(HelpPath, NoLengthLimitChangesTheResult) {
    // Longer than LINE_BUFFER_SIZE, to which FindStatement cuts the value it copies out. In the
    // second case the entry starts at offset 3001 of the value, so a search of the cut copy would
    // miss it and add it again.
    const std::string longDirs = std::string(3000, 'd');
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"long value", Help(longDirs) + "\r\n" + Z,
         Help(longDirs + ";" + kEntry + ";") + "\r\n" + Z},
        {"listed far into a long value", Help(longDirs + ";" + kEntry + ";") + "\r\n" + Z,
         Help(longDirs + ";" + kEntry + ";") + "\r\n" + Z},
        {"blanks far into a long line", "SET HELP" + std::string(2000, ' ') + "=C:\\A\r\n" + Z,
         "SET HELP" + std::string(2000, ' ') + "=C:\\A;" + kEntry + ";\r\n" + Z},
        {"long trailing blanks", Help("C:\\A" + std::string(1500, ' ')) + "\r\n" + Z,
         Help("C:\\A;" + kEntry + ";" + std::string(1500, ' ')) + "\r\n" + Z},
    };
    for (const auto& c : cases) {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, c.before);
        EXPECT_EQ(root.RunProgram(), 0) << c.name;
        EXPECT_EQ(root.Read(kConfigPath), c.after) << c.name;
    }
}

TEST(HelpPath, OneMebibyteFileIsEditedWhole) {
    std::string body;
    // Stops at the first line that reaches 1 MiB. The numbers make each line different, so a block
    // lost, repeated or swapped would show.
    for (int i = 0; body.size() < (1u << 20); ++i) {
        body += "REM line " + std::to_string(i) + " of a large configuration file\r\n";
    }
    const std::string tail = "behind the marker\r\n";
    HostRoot root;
    root.InstallProduct();
    // The statement stands first, so everything behind it has to move by 19 bytes: the 17 of the
    // entry and two separators.
    root.Write(kConfigPath, Help("C:\\A") + "\r\n" + body + Z + tail);
    ASSERT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read(kConfigPath), Help("C:\\A;" + kEntry + ";") + "\r\n" + body + Z + tail);
}

TEST(HelpPath, UnreadableConfigGivesThirtyAndIsNotTouched) {
    // The NUL row passes its length of 8 because a string built from the bare literal would end at
    // the NUL and leave the case without one.
    const struct {
        const char* name;
        std::optional<std::string> content;
        unsigned mode;
    } cases[] = {
        {"missing", std::nullopt, 0644},
        {"read-only", Help("C:\\A") + "\r\n" + Z, 0444},
        {"NUL byte", Help("C:\\A") + std::string("\r\n\0REM\r\n", 8) + Z, 0644},
    };
    for (const auto& c : cases) {
        HostRoot root;
        root.InstallProduct();
        // The missing case writes no file, so its mode is not used.
        if (c.content) {
            root.Write(kConfigPath, *c.content);
            root.SetMode(kConfigPath, c.mode);
        }
        EXPECT_EQ(root.RunProgram(), 30) << c.name;
        // Without a file Read gives nullopt, so this also checks that the program does not create
        // one.
        EXPECT_EQ(root.Read(kConfigPath), c.content) << c.name;
        EXPECT_EQ(root.List("drives/C"), c.content ? "CONFIG.SYS ZORLVL.INI" : "ZORLVL.INI")
            << c.name;
    }
}

TEST(HelpPath, ConfigHeldByAnotherProcessGivesThirty) {
    HostRoot root;
    root.InstallProduct();
    const std::string before = Help("C:\\A") + "\r\n" + Z;
    root.Write(kConfigPath, before);
    // A descriptor opened for reading is enough, as flock does not depend on the open mode.
    int held = ::open((root.Dir() + "/" + kConfigPath).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The lock is held until the program has ended, so the program has to give up by itself;
    // waiting without limit would hang the test.
    EXPECT_EQ(root.RunProgram(), 30);
    ::close(held);
    EXPECT_EQ(root.Read(kConfigPath), before);
}

TEST(HelpPath, FailedStoreGivesTwentyNineAndKeepsTheOldBytes) {
    HostRoot root;
    root.InstallProduct();
    const std::string before = Help("C:\\A") + "\r\n" + std::string(3000, 'x') + "\r\n" + Z;
    root.Write(kConfigPath, before);
    // The disk holds the old file but not the new, longer one.
    RunOptions options;
    // The old file has 3018 bytes, the limit is 3022 and the edited file would need 3037, so the
    // store fails partway.
    options.fileSizeLimit = static_cast<long>(before.size()) + 4;
    EXPECT_EQ(root.RunProgram(options), 29);
    EXPECT_EQ(root.Read(kConfigPath), before);
    // What was written before the failure must not stay behind as another file.
    EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
}

TEST(HelpPath, ConfigOnAnotherBootDrive) {
    HostRoot root;
    root.Write("host.ini", "[Host]\nBootDrive=e\n");
    // InstallProduct puts the level profile on drive C, so this test lays out its files by hand.
    // The drive letter is lower case in host.ini and upper case in the directory.
    root.Write("drives/E/ZORLVL.INI", kLevelProfile);
    root.Write(kModulePath, "module");
    root.Write("drives/E/CONFIG.SYS", Help("E:\\HELP") + "\r\n");
    // A decoy: a program that ignored BootDrive would edit this file instead.
    root.Write(kConfigPath, "untouched");
    EXPECT_EQ(root.RunProgram(), 0);
    EXPECT_EQ(root.Read("drives/E/CONFIG.SYS"), Help("E:\\HELP;" + kEntry + ";") + "\r\n" + Z);
    EXPECT_EQ(root.Read(kConfigPath), "untouched");
}

} // namespace
