// SPDX-License-Identifier: MIT
// Bytes from the host root, made safe to show on a terminal. The host's files are in a code
// page and full of backslashes, so the notation uses neither: a caret begins every escape.
//
//   ^@ ^A ... ^Z ^[ ^\ ^] ^^ ^_   the C0 controls 0x00 to 0x1F, tab excepted
//   ^?                            DEL, 0x7F
//   ^<HH>                         the byte of hex value HH: a caret itself (^<5E>), and every
//                                 byte above 0x7F that is not part of a character shown as it is
//
// Tab and the printable ASCII characters (the backslash among them) stand as they are. Above
// 0x7F, only valid UTF-8, and only for a terminal that takes it (ShowUtf8), for a character
// that shows as itself: one that the locale calls printable and that is not among those that
// show nothing, change how the text around them shows, or look like a space and are not one.
// Every other byte above 0x7F is escaped: the C1 controls, raw or written as UTF-8 (U+0080 to
// U+009F), invalid and overlong UTF-8, the bidirectional controls, the zero-width characters,
// the line and paragraph separators, the spaces other than the space, and every byte above
// 0x7F where the terminal does not take UTF-8. So every caret in the result begins an escape,
// no byte of the result is a control that a terminal obeys but tab, and nothing shown stands
// for bytes other than its own.
#pragma once

#include <string>
#include <string_view>

namespace preview {

// Whether characters above U+007F may stand as they are: for a terminal whose locale takes
// UTF-8, once, before anything is escaped. Off until then.
void ShowUtf8(bool on);

// Appends bytes to out, escaped as above.
void AppendEscaped(std::string_view bytes, std::string& out);
std::string Escaped(std::string_view bytes);

} // namespace preview
