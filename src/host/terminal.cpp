// SPDX-License-Identifier: MIT
// What the preview program's terminal is: where its standard output goes, whether colour is
// wanted, and whether the locale takes UTF-8. The environment and the locale are read through
// the seam, as everything outside the host root is.
#include "host/preview.h"
#include "host/seam.h"

#include <cstring>

namespace preview {

Output StandardOutput() {
    if (!sim::SysIsOpen(1)) {
        return Output::Closed;
    }
    return sim::SysIsTerminal(1) ? Output::Terminal : Output::Other;
}

bool ColourAllowed() {
    const char* noColor = sim::SysEnvironment("NO_COLOR");
    const char* term = sim::SysEnvironment("TERM");
    return (noColor == nullptr || noColor[0] == '\0') && term != nullptr && term[0] != '\0' &&
           std::strcmp(term, "dumb") != 0;
}

bool TakesUtf8() {
    return sim::SysTakeTerminalLocale();
}

} // namespace preview
