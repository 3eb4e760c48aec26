// SPDX-License-Identifier: MIT
// One statement lookup on the text of a file, for instruction counts: bench/callgrind.sh
// counts FindStatement alone.
// Usage: xjmaint_lookup FILE
#include "config/config.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: xjmaint_lookup FILE\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    char value[LINE_BUFFER_SIZE];
    const char* found = FindStatement(text.c_str(), STMT_SET_HELP, nullptr, value, sizeof value);
    // The line found, so that the lookup cannot be left out and a wrong one shows.
    std::printf("%ld %s\n", found == nullptr ? -1L : static_cast<long>(found - text.c_str()),
                value);
    return 0;
}
