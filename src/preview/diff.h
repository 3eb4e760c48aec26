// SPDX-License-Identifier: MIT
// A unified diff of two texts, line by line, as diff -u writes it.
#pragma once

#include <string>
#include <string_view>

namespace preview {

// How the lines of a diff are shown: colour is for a terminal only; exact is for patch(1),
// never for a terminal: every byte of the lines and the names as it is, the CRs included.
struct DiffStyle {
    bool colour = false;
    bool exact = false;
};

// Appends to out the hunks of a unified diff of before and after (three lines of context),
// behind the two header lines naming beforeName and afterName; nothing when the texts are
// equal. Lines are split at LF; unless exact, a CR before the LF is not shown, and every other
// byte of the texts and the names is shown escaped (preview/escape.h). The memory it takes is
// linear in the texts' size. The script is the shortest unless the texts differ in many places far
// apart, where the search is cut short: the diff is then exact, if longer than need be.
// Returns false, with out as it was, when memory runs out (texts of 2 GiB or more together
// count as that).
bool UnifiedDiff(std::string_view before, std::string_view after, std::string_view beforeName,
                 std::string_view afterName, const DiffStyle& style, std::string& out);

} // namespace preview
