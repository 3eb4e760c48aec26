// SPDX-License-Identifier: MIT
// Writes a CONFIG.SYS text of the given size (bench/config_text.h) to standard output.
// Usage: xjmaint_config_text SIZE
#include "config_text.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: xjmaint_config_text SIZE\n", stderr);
        return 2;
    }
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    if (size < 256) {
        std::fputs("xjmaint_config_text: SIZE below 256\n", stderr);
        return 2;
    }
    const std::string text = bench::ConfigText(size);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
