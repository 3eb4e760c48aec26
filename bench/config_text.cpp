// SPDX-License-Identifier: MIT
// Writes a CONFIG.SYS text of the given size and shape (bench/config_text.h) to standard
// output.
// Usage: xjmaint_config_text SIZE [SHAPE]
#include "config_text.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    bench::Shape shape;
    if (argc < 2 || argc > 3 || (argc == 3 && !bench::ParseShape(argv[2], shape))) {
        std::fputs("usage: xjmaint_config_text SIZE [SHAPE], SHAPE as end-crlf or second-lf-long\n",
                   stderr);
        return 2;
    }
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    if (size < 1024) {
        std::fputs("xjmaint_config_text: SIZE below 1024\n", stderr);
        return 2;
    }
    const std::string text = bench::ConfigText(size, shape);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
