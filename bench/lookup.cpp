// SPDX-License-Identifier: MIT
// One statement lookup on a CONFIG.SYS text of the given size (bench/config_text.h), for
// instruction counts: bench/callgrind.sh counts FindStatement alone.
// Usage: xjmaint_lookup SIZE
#include "config/config.h"
#include "config_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: xjmaint_lookup SIZE\n", stderr);
        return 2;
    }
    std::string text = bench::ConfigText(std::strtoull(argv[1], nullptr, 10));
    text += CTRL_Z;
    char value[LINE_BUFFER_SIZE];
    const char* found = FindStatement(text.c_str(), STMT_SET_HELP, nullptr, value, sizeof value);
    // The line found, so that the lookup cannot be left out and a wrong one shows.
    std::printf("%ld %s\n", found == nullptr ? -1L : static_cast<long>(found - text.c_str()),
                value);
    return found != nullptr ? 0 : 1;
}
