// SPDX-License-Identifier: MIT
// The statement lookup on arbitrary texts gives the line and the value that building each
// line's whole comparable form gives; and the comparable form of the text's first line, cut to
// any buffer, is the whole line's form cut to it.
#include "support/lookup_reference.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the statement and the size of the value buffer.
    const std::uint16_t kind = (data[0] & 1) != 0 ? STMT_SET_HELP : 1;
    const std::uint32_t valueSize = data[0] >> 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text = text.c_str(); // the text ends at its first NUL
    char value[LINE_BUFFER_SIZE] = "stale";
    char expectedValue[LINE_BUFFER_SIZE] = "stale";
    const char* found = FindStatement(text.c_str(), kind, nullptr, value, valueSize);
    const char* expected =
        ReferenceFindStatement(text.c_str(), kind, nullptr, expectedValue, valueSize);
    if (found != expected || std::strcmp(value, expectedValue) != 0) {
        std::abort();
    }
    char form[LINE_BUFFER_SIZE] = "stale";
    char expectedForm[LINE_BUFFER_SIZE] = "stale";
    NormalizeStatement(text.c_str(), form, valueSize);
    ReferenceNormalizeStatement(text.c_str(), expectedForm, valueSize);
    if (std::strcmp(form, expectedForm) != 0) {
        std::abort();
    }
    return 0;
}
