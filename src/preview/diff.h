// SPDX-License-Identifier: MIT
// A unified diff of two texts, line by line, as diff -u writes it.
#pragma once

#include <string>
#include <string_view>

namespace preview {

// How the lines of a diff are shown: colour is for a terminal only.
struct DiffStyle {
    bool colour = false;
};

// The hunks of a unified diff of before and after (three lines of context), with the two
// header lines naming beforeName and afterName; empty when the texts are equal. Lines are
// split at LF; a CR before the LF is not shown, and every other byte of the texts and the
// names is shown escaped (preview/escape.h).
std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeName, std::string_view afterName,
                        const DiffStyle& style);

} // namespace preview
