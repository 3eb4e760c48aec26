// SPDX-License-Identifier: MIT
// A CONFIG.SYS text as they are found on real hosts, of any size: CR LF lines of 20 to 80
// characters, a quarter of them SET statements, the SET HELP line near the end. The same size
// gives the same bytes, so that instruction counts repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The SET HELP line, without the product's directory.
inline const std::string kHelpLine = "SET HELP=C:\\SYSTEM\\HELP;C:\\SYSTEM\\HELP\\TUTORIAL;\r\n";

class Random {
  public:
    std::uint32_t Below(std::uint32_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ % n);
    }

  private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

// One line of 20 to 80 characters and its CR LF.
inline std::string ConfigLine(Random& random) {
    static const char* const sets[] = {"PATH",      "DPATH",      "BOOKSHELF",      "KEYS",
                                       "TEMP",      "TMP",        "PROMPT",         "GLOSSARY",
                                       "HELPNDX",   "DELDIR",     "COMSPEC",        "USER_INI",
                                       "AUTOSTART", "SYSTEM_INI", "RESTARTOBJECTS", "EPMPATH"};
    static const char* const others[] = {"DEVICE=C:\\SYSTEM\\BOOT\\",
                                         "BASEDEV=",
                                         "IFS=C:\\SYSTEM\\",
                                         "REM ",
                                         "RUN=C:\\SYSTEM\\",
                                         "LIBPATH=.;C:\\SYSTEM\\",
                                         "SHELL=C:\\SYSTEM\\",
                                         "SWAPPATH=C:\\SYSTEM\\",
                                         "BUFFERS=",
                                         "DISKCACHE=",
                                         "CODEPAGE=",
                                         "DEVINFO=KBD,",
                                         "CALL=C:\\SYSTEM\\",
                                         "PRIORITY_DISK_IO=",
                                         "rem ",
                                         "MEMMAN="};
    std::string line;
    if (random.Below(4) == 0) {
        line = std::string("SET ") + sets[random.Below(16)] + "=";
    } else {
        line = others[random.Below(16)];
    }
    const std::size_t length = 20 + random.Below(61);
    static const char* const parts[] = {"DRIVERS", "NET", "APPS", "DATA", "FONTS", "DLL",
                                        "MDOS",    "IBM", "LAN",  "TCP",  "BIN",   "WIN"};
    while (line.size() < length) {
        line += parts[random.Below(12)];
        line += random.Below(3) == 0 ? ";" : "\\";
    }
    line.resize(length);
    return line + "\r\n";
}

// size bytes of CONFIG.SYS, ending in CR LF, without an end marker.
inline std::string ConfigText(std::size_t size) {
    Random random;
    std::string text;
    const std::size_t helpAt = size - size / 32 - kHelpLine.size();
    while (text.size() < helpAt) {
        text += ConfigLine(random);
    }
    text += kHelpLine;
    while (text.size() < size) {
        text += ConfigLine(random);
    }
    // The last line is cut so that the text has the size; it keeps its line end.
    text.resize(size - 2);
    if (text.back() == '\r') {
        text.back() = ' ';
    }
    return text + "\r\n";
}

} // namespace bench
