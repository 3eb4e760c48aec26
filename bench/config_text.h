// SPDX-License-Identifier: MIT
// CONFIG.SYS texts as they are found on real hosts, of any size: lines of 20 to 80 characters,
// a quarter of them SET statements, in the shapes that decide what a run costs: where the SET
// HELP line stands (the second line, the middle, the third line from the end, or nowhere), how
// lines end (CR LF, LF or CR), and whether a few lines are very long or the words of every line
// stand between blanks. The same size and shape give the same bytes, so that instruction counts
// repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Placement { Second, Middle, End, Absent };
enum class LineEnds { CrLf, Lf, Cr };

struct Shape {
    Placement placement = Placement::End;
    LineEnds lineEnds = LineEnds::CrLf;
    // Half the text in four lines, each an eighth of it: the SET HELP line (when there is one)
    // and three others, each a list of directories, as long lines are on real hosts.
    bool longLines = false;
    // The ordinary lines' words stand between blanks, not in lists of directories: a blank every
    // few bytes instead of every 150 or so.
    bool dense = false;
};

// Shapes are named "second", "middle", "end" or "absent", then "-crlf", "-lf" or "-cr", then
// "-long" for the long lines or "-dense" for words between blanks: "second-lf", "end-crlf-long",
// "middle-cr-dense".
inline std::string ShapeName(const Shape& shape) {
    static const char* const placements[] = {"second", "middle", "end", "absent"};
    static const char* const ends[] = {"crlf", "lf", "cr"};
    return std::string(placements[static_cast<int>(shape.placement)]) + "-" +
           ends[static_cast<int>(shape.lineEnds)] +
           (shape.longLines ? "-long"
            : shape.dense   ? "-dense"
                            : "");
}

inline bool ParseShape(const std::string& name, Shape& shape) {
    for (int p = 0; p < 4; ++p) {
        for (int e = 0; e < 3; ++e) {
            for (int lines = 0; lines < 3; ++lines) {
                const Shape candidate{static_cast<Placement>(p), static_cast<LineEnds>(e),
                                      lines == 1, lines == 2};
                if (ShapeName(candidate) == name) {
                    shape = candidate;
                    return true;
                }
            }
        }
    }
    return false;
}

// The SET HELP line's value, without the product's directory.
inline const std::string kHelpValue = "C:\\SYSTEM\\HELP;C:\\SYSTEM\\HELP\\TUTORIAL;";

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

inline const char* Part(Random& random) {
    static const char* const parts[] = {"DRIVERS", "NET", "APPS", "DATA", "FONTS", "DLL",
                                        "MDOS",    "IBM", "LAN",  "TCP",  "BIN",   "WIN"};
    return parts[random.Below(12)];
}

// One line of length characters, without its line end; in a dense text its words stand
// between blanks.
inline std::string ConfigLine(Random& random, std::size_t length, bool dense = false) {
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
    while (line.size() < length) {
        line += Part(random);
        line += dense ? " " : random.Below(3) == 0 ? ";" : "\\";
    }
    line.resize(length);
    return line;
}

// A very long line: a list of entries behind a head, cut to length characters.
inline std::string LongLine(Random& random, const std::string& head, const std::string& before,
                            const std::string& after, std::size_t length) {
    std::string line = head;
    while (line.size() < length) {
        line += before + Part(random) + after;
    }
    line.resize(length);
    return line;
}

// size bytes of CONFIG.SYS in the given shape, the last line with its line end, without an end
// marker.
inline std::string ConfigText(std::size_t size, const Shape& shape = {}) {
    const std::string eol = shape.lineEnds == LineEnds::CrLf ? "\r\n"
                            : shape.lineEnds == LineEnds::Lf ? "\n"
                                                             : "\r";
    Random random;
    std::string help = "SET HELP=" + kHelpValue;
    std::vector<std::string> longs;
    if (shape.longLines) {
        const std::size_t length = size / 8 - eol.size();
        help = LongLine(random, help, "C:\\APPS\\", "\\HELP;", length);
        help.back() = ';'; // as the value of a short line ends
        longs.push_back(
            LongLine(random, "LIBPATH=.;C:\\SYSTEM\\DLL;", "C:\\APPS\\", "\\DLL;", length));
        longs.push_back(LongLine(random, "SET DPATH=C:\\SYSTEM;", "C:\\APPS\\", "\\DATA;", length));
        longs.push_back(LongLine(random, "SET PATH=C:\\SYSTEM;", "C:\\", "\\BIN;", length));
    }
    const bool hasHelp = shape.placement != Placement::Absent;
    std::size_t left = size - (hasHelp ? help.size() + eol.size() : 0);
    for (const std::string& line : longs) {
        left -= line.size() + eol.size();
    }
    // The ordinary lines; the last takes what is left.
    std::vector<std::string> lines;
    while (left > 0) {
        std::size_t length = 20 + random.Below(61);
        if (left < length + eol.size() + 20 + eol.size()) {
            length = left - eol.size();
        }
        lines.push_back(ConfigLine(random, length, shape.dense));
        left -= length + eol.size();
    }
    // The long lines at a quarter, half and three quarters of the text.
    for (std::size_t i = 0; i < longs.size(); ++i) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lines.size() * (i + 1) / 4),
                     longs[i]);
    }
    if (hasHelp) {
        std::size_t at = 1;
        if (shape.placement == Placement::End) {
            at = lines.size() - 2;
        } else if (shape.placement == Placement::Middle) {
            std::size_t bytes = 0;
            for (at = 0; bytes < size / 2; ++at) {
                bytes += lines[at].size() + eol.size();
            }
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), help);
    }
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text += line;
        text += eol;
    }
    return text;
}

} // namespace bench
