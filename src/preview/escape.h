// SPDX-License-Identifier: MIT
// Bytes from the host root, made safe to show on a terminal. The host's files are in a code
// page and full of backslashes, so the notation uses neither: a caret begins every escape.
//
//   ^@ ^A ... ^Z ^[ ^\ ^] ^^ ^_   the C0 controls 0x00 to 0x1F, tab excepted
//   ^?                            DEL, 0x7F
//   ^<HH>                         the byte of hex value HH: a caret itself (^<5E>), a byte that
//                                 is not part of valid UTF-8, and both bytes of a C1 control
//                                 written as UTF-8 (U+0080 to U+009F)
//
// Everything else stands as it is: tab, the printable ASCII characters (the backslash among
// them) and valid UTF-8 above U+009F. So every caret in the result begins an escape, and no
// byte of the result is a control that a terminal obeys, but tab.
#pragma once

#include <string>
#include <string_view>

namespace preview {

// Appends bytes to out, escaped as above.
void AppendEscaped(std::string_view bytes, std::string& out);
std::string Escaped(std::string_view bytes);

} // namespace preview
